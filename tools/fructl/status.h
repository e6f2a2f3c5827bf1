// fructl's one way of writing a status, for every verb: the FRU verbs' plug-in statuses,
// the simulator's answers and door failures alike.
#pragma once

#include <string>

namespace fructl {

// The status's name ("D_E_NO_DEVICE", "DOOR_E_BUSY", "ok"; "error" for a code that has
// none): what JSON documents carry as "status_text".
std::string statusName(int status);

// The name, the number and, where known, what it means: "D_E_NO_DEVICE (2003): no such
// device", "DOOR_E_BUSY (1008): busy, try again", "ok (0)". `meaning` replaces the
// general meaning with one that fits the caller (which door, what to do).
std::string statusText(int status, const std::string& meaning = "");

}  // namespace fructl
