// The platform message catalogue: every message identifier, its number and its text.
// Numbers are distinct and never 0 (some callers return an identifier's number as an
// error code). The template arguments are the types the text's conversions expect.
#pragma once

namespace tmv::log {
using S = const char*;
using I = int;
}  // namespace tmv::log

#define TMV_MSG(name, num, text, ...) \
  inline constexpr tmv::log::MsgId<__VA_ARGS__> name{num, #name, text}

// "what" names the object that could not be allocated.
TMV_MSG(MEM_ALLOC_FAILED, 101, "memory allocation failed for %s", tmv::log::S);
// (operation, detail)
TMV_MSG(INVALID_ARG_RECEIVED, 102, "%s: invalid argument received: %s", tmv::log::S, tmv::log::S);
// (component text)
TMV_MSG(INVALID_COMPONENT, 103, "invalid component: %s", tmv::log::S);
// (code)
TMV_MSG(GET_ROOT_FAILED, 104, "ptree_get_root failed, error %d", tmv::log::I);
// (operation, site, code)
TMV_MSG(GET_NODE_BY_PATH_FAILED, 105, "%s: ptree_get_node_by_path failed at site %d, error %d",
        tmv::log::S, tmv::log::I, tmv::log::I);
TMV_MSG(GET_PROPVAL_BY_NAME_FAILED, 106,
        "%s: ptree_get_propval_by_name failed at site %d, error %d", tmv::log::S, tmv::log::I,
        tmv::log::I);
TMV_MSG(UPDATE_PROPVAL_BY_NAME_FAILED, 107,
        "%s: ptree_update_propval_by_name failed at site %d, error %d", tmv::log::S, tmv::log::I,
        tmv::log::I);
TMV_MSG(DELETE_NODE_FAILED, 108, "%s: ptree_delete_node failed at site %d, error %d", tmv::log::S,
        tmv::log::I, tmv::log::I);
TMV_MSG(PARSE_CONFIG_FILE_FAILED, 109, "%s: configuration file parse failed at site %d, error %d",
        tmv::log::S, tmv::log::I, tmv::log::I);
TMV_MSG(POST_VEXA_EVENT_FAILED, 110, "%s: posting the tree event failed at site %d, error %d",
        tmv::log::S, tmv::log::I, tmv::log::I);
TMV_MSG(PTREE_POST_EVENT_FAILED, 111, "%s: ptree_post_event failed at site %d, error %d",
        tmv::log::S, tmv::log::I, tmv::log::I);
TMV_MSG(NVLIST_ALLOC_FAILED, 112, "%s: nvlist_alloc failed at site %d, error %d", tmv::log::S,
        tmv::log::I, tmv::log::I);
TMV_MSG(NVLIST_ADD_FAILED, 113, "%s: adding to the name-value list failed at site %d, error %d",
        tmv::log::S, tmv::log::I, tmv::log::I);
TMV_MSG(NVLIST_LOOKUP_FAILED, 114,
        "%s: name-value list lookup failed at site %d, error %d", tmv::log::S, tmv::log::I,
        tmv::log::I);
// (operation, code)
TMV_MSG(SEPD_FAILURE, 115, "%s: SEEPROM access daemon call failed, error %d", tmv::log::S,
        tmv::log::I);
// (component text, code)
TMV_MSG(INSERT_FRU_FAILED, 116, "inserting the FRU failed for %s, error %d", tmv::log::S,
        tmv::log::I);
TMV_MSG(REMOVE_FRU_FAILED, 117, "removing the FRU failed for %s, error %d", tmv::log::S,
        tmv::log::I);
TMV_MSG(POWER_ON_FRU_FAILED, 118, "powering on the FRU failed for %s, error %d", tmv::log::S,
        tmv::log::I);
TMV_MSG(POWER_OFF_FRU_FAILED, 119, "powering off the FRU failed for %s, error %d", tmv::log::S,
        tmv::log::I);
// (component text)
TMV_MSG(FRUEVENT_BOARD_TYPE_FAILED, 120, "board type could not be determined for %s",
        tmv::log::S);
// (slot text)
TMV_MSG(FRUEVENT_BOARD_PRESENCE_FAILED, 121, "board presence could not be determined for %s",
        tmv::log::S);
// (code)
TMV_MSG(FRUEVENT_GET_DEV_PRES_FAILED, 122, "device presence data not available, error %d",
        tmv::log::I);
// (code)
TMV_MSG(PTHREAD_MUTEX_INIT_FAILED, 123, "pthread mutex initialisation failed, error %d",
        tmv::log::I);
TMV_MSG(PTHREAD_MUTEX_DESTROY_FAILED, 124, "pthread mutex destruction failed, error %d",
        tmv::log::I);
TMV_MSG(PTHREAD_MUTEX_LOCK_FAILED, 125, "pthread mutex lock failed, error %d", tmv::log::I);
TMV_MSG(PTHREAD_MUTEX_UNLOCK_FAILED, 126, "pthread mutex unlock failed, error %d", tmv::log::I);

#undef TMV_MSG
