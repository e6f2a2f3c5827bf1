// The platform message catalogue: every message identifier, its number and its text.
// Numbers are distinct and never 0 (some callers return an identifier's number as an
// error code). The template arguments are the types the text's conversions expect.
#pragma once

#include "ResultRanges.h"

namespace tmv::log {
using S = const char*;
using I = int;
}  // namespace tmv::log

// X(name, number, text, argument types...): the one list of identifiers.
// clang-format off
#define TMV_MESSAGE_CATALOGUE(X) \
  /* "what" names the object that could not be allocated. */ \
  X(MEM_ALLOC_FAILED, 101, "memory allocation failed for %s", tmv::log::S) \
  /* (operation, detail) */ \
  X(INVALID_ARG_RECEIVED, 102, "%s: invalid argument received: %s", tmv::log::S, tmv::log::S) \
  /* (component text) */ \
  X(INVALID_COMPONENT, 103, "invalid component: %s", tmv::log::S) \
  /* (code) */ \
  X(GET_ROOT_FAILED, 104, "ptree_get_root failed, error %d", tmv::log::I) \
  /* (operation, site, code) */ \
  X(GET_NODE_BY_PATH_FAILED, 105, "%s: ptree_get_node_by_path failed at site %d, error %d", tmv::log::S, tmv::log::I, tmv::log::I) \
  X(GET_PROPVAL_BY_NAME_FAILED, 106, "%s: ptree_get_propval_by_name failed at site %d, error %d", tmv::log::S, tmv::log::I, tmv::log::I) \
  X(UPDATE_PROPVAL_BY_NAME_FAILED, 107, "%s: ptree_update_propval_by_name failed at site %d, error %d", tmv::log::S, tmv::log::I, tmv::log::I) \
  X(DELETE_NODE_FAILED, 108, "%s: ptree_delete_node failed at site %d, error %d", tmv::log::S, tmv::log::I, tmv::log::I) \
  X(PARSE_CONFIG_FILE_FAILED, 109, "%s: configuration file parse failed at site %d, error %d", tmv::log::S, tmv::log::I, tmv::log::I) \
  X(POST_VEXA_EVENT_FAILED, 110, "%s: posting the tree event failed at site %d, error %d", tmv::log::S, tmv::log::I, tmv::log::I) \
  X(PTREE_POST_EVENT_FAILED, 111, "%s: ptree_post_event failed at site %d, error %d", tmv::log::S, tmv::log::I, tmv::log::I) \
  X(NVLIST_ALLOC_FAILED, 112, "%s: nvlist_alloc failed at site %d, error %d", tmv::log::S, tmv::log::I, tmv::log::I) \
  X(NVLIST_ADD_FAILED, 113, "%s: adding to the name-value list failed at site %d, error %d", tmv::log::S, tmv::log::I, tmv::log::I) \
  X(NVLIST_LOOKUP_FAILED, 114, "%s: name-value list lookup failed at site %d, error %d", tmv::log::S, tmv::log::I, tmv::log::I) \
  /* (operation, code) */ \
  X(SEPD_FAILURE, 115, "%s: SEEPROM access daemon call failed, error %d", tmv::log::S, tmv::log::I) \
  /* (component text, code) */ \
  X(INSERT_FRU_FAILED, 116, "inserting the FRU failed for %s, error %d", tmv::log::S, tmv::log::I) \
  X(REMOVE_FRU_FAILED, 117, "removing the FRU failed for %s, error %d", tmv::log::S, tmv::log::I) \
  X(POWER_ON_FRU_FAILED, 118, "powering on the FRU failed for %s, error %d", tmv::log::S, tmv::log::I) \
  X(POWER_OFF_FRU_FAILED, 119, "powering off the FRU failed for %s, error %d", tmv::log::S, tmv::log::I) \
  /* (component text) */ \
  X(FRUEVENT_BOARD_TYPE_FAILED, 120, "board type could not be determined for %s", tmv::log::S) \
  /* (slot text) */ \
  X(FRUEVENT_BOARD_PRESENCE_FAILED, 121, "board presence could not be determined for %s", tmv::log::S) \
  /* (code) */ \
  X(FRUEVENT_GET_DEV_PRES_FAILED, 122, "device presence data not available, error %d", tmv::log::I) \
  /* (code) */ \
  X(PTHREAD_MUTEX_INIT_FAILED, 123, "pthread mutex initialisation failed, error %d", tmv::log::I) \
  X(PTHREAD_MUTEX_DESTROY_FAILED, 124, "pthread mutex destruction failed, error %d", tmv::log::I) \
  X(PTHREAD_MUTEX_LOCK_FAILED, 125, "pthread mutex lock failed, error %d", tmv::log::I) \
  X(PTHREAD_MUTEX_UNLOCK_FAILED, 126, "pthread mutex unlock failed, error %d", tmv::log::I) \
  /* (operation, code) */ \
  X(PTHREAD_ATTR_FAILED, 127, "%s: thread attribute set-up failed, error %d", tmv::log::S, tmv::log::I) \
  X(EVENTFD_FAILED, 128, "%s: eventfd failed, error %d", tmv::log::S, tmv::log::I) \
  /* 180..199: vexad's own messages. (change, unit, kind, cause) */ \
  X(VEXAD_UNIT_CHANGE, 180, "unit %s: %s (%s), cause %s", tmv::log::S, tmv::log::S, tmv::log::S, tmv::log::S)
// clang-format on

#define TMV_MSG_DEFINE(name, num, text, ...) \
  inline constexpr tmv::log::MsgId<__VA_ARGS__> name{num, #name, text};
TMV_MESSAGE_CATALOGUE(TMV_MSG_DEFINE)
#undef TMV_MSG_DEFINE

namespace tmv::log {

struct CatalogueEntry {
  int id;
  const char* name;
};

#define TMV_MSG_ENTRY(name, num, ...) {num, #name},
inline constexpr CatalogueEntry kCatalogue[] = {TMV_MESSAGE_CATALOGUE(TMV_MSG_ENTRY)};
#undef TMV_MSG_ENTRY

// Every number is in the catalogue's range and used once: callers return some of them as
// error codes, which must not be mistaken for another piece's.
constexpr bool catalogueNumbersValid() {
  for (const CatalogueEntry& a : kCatalogue) {
    if (!tmv::results::MESSAGES.holds(a.id)) return false;
    for (const CatalogueEntry& b : kCatalogue)
      if (&a != &b && a.id == b.id) return false;
  }
  return true;
}
static_assert(catalogueNumbersValid(), "message numbers must be distinct and in their range");

// The catalogue as a result table, for the callers that return an identifier's number as
// their status: named by the identifier, with no words beyond it.
#define TMV_MSG_RESULT(name, num, ...) {num, #name, nullptr},
inline constexpr tmv::results::ResultWords MESSAGE_RESULTS[] = {
    TMV_MESSAGE_CATALOGUE(TMV_MSG_RESULT)};
#undef TMV_MSG_RESULT
static_assert(tmv::results::fitsRange(MESSAGE_RESULTS, tmv::results::MESSAGES));

// The name of the identifier numbered `id` ("INVALID_ARG_RECEIVED"), or nullptr.
constexpr const char* messageName(int id) {
  for (const CatalogueEntry& e : kCatalogue)
    if (e.id == id) return e.name;
  return nullptr;
}

}  // namespace tmv::log
