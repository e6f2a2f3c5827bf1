// The tree library's lock types: the project's annotated Mutex (Mutex.h), under the names
// the library's headers use.
#pragma once

#include "Mutex.h"

namespace vexa {
using tmv::CondVar;
using tmv::Mutex;
using tmv::MutexLock;
using tmv::ReaderLock;
using tmv::SharedMutex;
using tmv::WriterLock;
}  // namespace vexa
