// Identity of one hardware component. A plain value; not thread-safe by itself
// (copy it per thread).
#pragma once

#include <string>

#include "tmvtypes.h"

class TMVComponent {
 public:
  TMVComponent(tmv::TMVComponentLocation_t location, int number, tmv::TMVComponentType_t typeCode);

  // 0 (tmv::SUCCESS) when the component may be registered: a unit or sub-FRU that
  // ContainerNum numbers (valid location, number, type and positions).
  int validate() const;
  // Asks the hardware access daemon (IOXD_DOOR) for this component's type and stores it
  // in typeCode (possibly TYPE_NONE). 0 or an error code; typeCode untouched on failure.
  int initTMVComponentType();

  // "location=… number=… type=… [unit=… sub=… slot=… parent=…]" for messages.
  std::string msgString() const;
  // A short slot text for messages, such as "EXB5/SLOT1" or "FT3".
  std::string slotID() const;
  // Tree path of the component's node, such as "/frutree/chassis/EXB5/SB5/cpu".
  std::string vexaFruPath() const;

  tmv::TMVComponentLocation_t location;
  tmv::TMVComponentType_t typeCode;
  int number;
  signed char unitIndex = 0;
  signed char subIndex = 0;
  signed char slotIndex = 0;
  tmv::TMVComponentType_t parentType = tmv::TYPE_NONE;
};

bool operator==(const TMVComponent& a, const TMVComponent& b);
