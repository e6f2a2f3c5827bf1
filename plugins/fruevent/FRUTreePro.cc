// FRUTree: the root configuration file, the door check, event posting and completion,
// and the component check of the start-up rebuild.

#include <fcntl.h>
#include <libnvpair.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "FRUState.h"
#include "FRUTree.h"
#include "Mutex.h"
#include "doornames.h"
#include "proxies.h"
#include "tmvlog.h"

// Announces tree changes as events, tracks them until they complete, and checks doors and
// components. postVEXAEvent packs node handles into an nvlist, records the event in the shared set
// `posted` and hands it to the tree library. completionHandler later finishes the work for that
// event, drops the record and frees name and list. waitForPostedEvents blocks until the set is
// empty, which is why the record has to be made before posting.
const char* VEXAFRUTREE_CONFIGFILE = "/etc/opt/KRLQTMV/TMV1.5/config/fru/vexafrutree.conf";

namespace {

// Events posted by the plug-in and not completed yet, keyed by their name copy (unique
// while the event lives). Fini waits for the set to empty before destroying the tree.
tmv::Mutex postedMutex;
tmv::CondVar postedEmpty;  // `posted` became empty
std::set<const void*> posted GUARDED_BY(postedMutex);

void notePosted(const void* key) {
  tmv::MutexLock lock(postedMutex);
  posted.insert(key);
}

// Wakes waiters only when this call removed the last entry; a key that is not in the set, such as
// a null name, changes nothing and signals nobody.
void noteCompleted(const void* key) {
  tmv::MutexLock lock(postedMutex);
  if (posted.erase(key) != 0 && posted.empty()) postedEmpty.notifyAll();
}

int systemOpen(const char* path, int flags) {
  return open(path, flags);
}

// checkDoorOK's system calls; a test may interrupt them.
std::atomic<fruevent::testing::OpenFn> doorOpen{systemOpen};
std::atomic<fruevent::testing::FstatFn> doorFstat{fstat};

}  // namespace

// A null argument puts the real system call back, so a test can undo its replacement.
void fruevent::testing::setDoorCheckCalls(OpenFn openFn, FstatFn fstatFn) {
  doorOpen = openFn != nullptr ? openFn : systemOpen;
  doorFstat = fstatFn != nullptr ? fstatFn : fstat;
}

std::size_t FRUTree::eventsOutstanding() {
  tmv::MutexLock lock(postedMutex);
  return posted.size();
}

// The loop tests the set again after each wake-up, since another event may have been posted before
// this thread got the mutex back.
void FRUTree::waitForPostedEvents() {
  tmv::MutexLock lock(postedMutex);
  while (!posted.empty()) postedEmpty.wait(postedMutex);
}

// ---- Door check ---------------------------------------------------------------------------

bool FRUTree::checkDoorOK(const char* path) {
  int fd;
  do {
    fd = doorOpen.load()(path, doorOpenFlags());
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;

  struct stat st;
  int rc;
  do {
    rc = doorFstat.load()(fd, &st);
  } while (rc != 0 && errno == EINTR);
  // The mask keeps only the file type bits of the mode, so permissions play no part; a regular
  // file at the path is turned down here, before door_info is asked.
  if (rc != 0 || (st.st_mode & 0xF000) != S_IFDOOR_MODE) {
    close(fd);
    return false;
  }

  door_info_t info{};
  rc = door_info(fd, &info);
  close(fd);
  return rc == 0 && info.di_target > 0;
}

// ---- Event posting ------------------------------------------------------------------------

int FRUTree::postVEXAEvent(char* name, unsigned long long parent, unsigned long long location,
                           unsigned long long fru) {
  // The callers pass a name from their own stack, which is gone when the completion runs later.
  // The heap copy lives until then, and its address is the key in `posted`.
  char* ename = strdup(name);
  if (ename == nullptr) return -2;

  fruTrace("location handle event name: %s", "vexa-location-handle");
  fruTrace("fru handle event name:      %s", "vexa-fru-handle");
  fruTrace("parent handle event name:   %s", "vexa-parent-handle");
  fruTrace("event name:                 %s", ename);

  nvlist_t* list = nullptr;
  int rc = nvlist_alloc(&list, NV_UNIQUE_NAME_TYPE, 0);
  if (rc != 0) {
    TMV_REPORT(4, NVLIST_ALLOC_FAILED, "postVEXAEvent", 1, rc);
    free(ename);
    return -3;
  }

  struct Handle {
    unsigned long long value;
    const char* attribute;
    int site;
    const char* trace;
  };
  const Handle handles[] = {
      {parent, "vexa-parent-handle", 1, "parent node is              %llx"},
      {location, "vexa-location-handle", 2, "location node is            %llx"},
      {fru, "vexa-fru-handle", 3, "fru node is                 %llx"},
  };
  for (const Handle& h : handles) {
    // Zero means that the caller has no such handle, so the attribute is left out. For parent 5,
    // location 0 and fru 9 the list holds just the parent and fru handles.
    if (h.value == 0) continue;
    rc = nvlist_add_uint64(list, h.attribute, h.value);
    if (rc != 0) {
      TMV_REPORT(4, NVLIST_ADD_FAILED, "postVEXAEvent", h.site, rc);
      free(ename);
      nvlist_free(list);
      return -4;
    }
    fruTrace(h.trace, h.value);
  }

  // An added unit's event also carries its ContainerInfo, which completionHandler reads back to
  // complete the power-on; without the property the event is not posted.
  if (std::strcmp(ename, "vexa-fru-added") == 0) {
    unsigned info = 0;
    rc = ptree_get_propval_by_name(fru, "ContainerInfo", &info, 4);
    if (rc != 0) {
      TMV_REPORT(4, GET_PROPVAL_BY_NAME_FAILED, "postVEXAEvent", 1, rc);
      free(ename);
      nvlist_free(list);
      return rc;
    }
    rc = nvlist_add_uint32(list, "ContainerInfo", info);
    if (rc != 0) {
      TMV_REPORT(4, NVLIST_ADD_FAILED, "postVEXAEvent", 4, rc);
      free(ename);
      nvlist_free(list);
      return -4;
    }
  }

  // Counted before posting: the completion may run before ptree_post_event returns.
  notePosted(ename);
  rc = ptree_post_event(ename, list, 0, completionHandler);
  if (rc == 0) return 0;
  // The event was not accepted, so the record is dropped here, or waitForPostedEvents would wait
  // for it forever. It goes before the free, while the address is still unique.
  noteCompleted(ename);
  TMV_REPORT(4, PTREE_POST_EVENT_FAILED, "postVEXAEvent", 1, rc);
  free(ename);
  nvlist_free(list);
  return PTREE_POST_EVENT_FAILED;
}

void completionHandler(char* name, void* arg, std::size_t) {
  nvlist_t* list = static_cast<nvlist_t*>(arg);
  if (name != nullptr && std::strcmp(name, "vexa-fru-removed") == 0) {
    // Stays 0 when the lookup fails, so the check below covers both a missing and a zero handle.
    // Otherwise the node that removeFRU detached is destroyed here, after the event has been
    // delivered.
    uint64_t handle = 0;
    (void)nvlist_lookup_uint64(list, "vexa-fru-handle", &handle);
    if (handle != 0) {
      (void)ptree_destroy_node(handle);
    } else {
      TMV_REPORT(4, NVLIST_LOOKUP_FAILED, "completionHandler", 1, 0);
    }
  } else if (name != nullptr && std::strcmp(name, "vexa-fru-added") == 0) {
    uint32_t info = 0;
    // The top byte is range-checked before the cast: 0x03000012 >> 24 gives 3, which has to be
    // below the limit. Other values are skipped without a report.
    if (nvlist_lookup_uint32(list, "ContainerInfo", &info) == 0 &&
        (info >> 24) < tmv::CONTAINER_INFO_LIMIT) {
      FRUStateManager* fruStMgr = FRUStateManager::instance();
      FRU_ASSERT(fruStMgr != NULL);
      fruStMgr->completePowerOn(static_cast<tmv::ContainerInfo_t>(info));
    }
  }
  // Last touch of plug-in state: from here on fini may destroy the tree object.
  noteCompleted(name);
  free(name);
  nvlist_free(list);
}

// ---- Component check of the rebuild -----------------------------------------------------------

tmv::TMVComponentType_t FRUTree::checkAndInsert(tmv::TMVComponentLocation_t location, int number) {
  // Checked before the door is asked, so a stopping rebuild starts no further queries or inserts.
  if (rebuildStopping()) return tmv::TYPE_NONE;
  TMVComponent component(location, number, tmv::TYPE_NONE);
  DevPresentProxy ioxd(738, IOXD_DOOR, nullptr);

  bool present = false;
  int rc = ioxd.getDevPresence(component, present);
  if (rc != 0) {
    TMV_REPORT(4, FRUEVENT_BOARD_PRESENCE_FAILED, component.slotID());
    return tmv::TYPE_NONE;
  }
  rc = component.initTMVComponentType();
  if (rc != 0) {
    TMV_REPORT(4, FRUEVENT_BOARD_TYPE_FAILED, component.slotID());
    return tmv::TYPE_NONE;
  }
  // The type is returned even if insertFRU fails, so a caller learns what is fitted, not that its
  // node was built. Absent, untyped and failed components all give TYPE_NONE.
  if (present && component.typeCode != tmv::TYPE_NONE) {
    (void)insertFRU(component);
    return component.typeCode;
  }
  return tmv::TYPE_NONE;
}
