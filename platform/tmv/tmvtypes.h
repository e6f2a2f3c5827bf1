// Component identity types and codes of the platform. Every code that other pieces
// compare against lives here.
#pragma once

#include <cstdint>

#include "ResultRanges.h"

namespace tmv {

enum TMVComponentLocation_t : int {
  LOC_SLOT0 = 0,        // board in slot 0 of an expander (CPU board)
  LOC_SLOT1 = 1,        // board in slot 1 of an expander, and the cards it carries
  LOC_EXB = 2,          // expander board
  LOC_CSB = 3,          // CSB board
  LOC_CENTERPLANE = 4,  // the one location-4 component, powered with either CSB
  LOC_SC = 5,           // system controller
  LOC_FT = 6,           // fan tray
  LOC_PS = 7,           // power supply
  LOC_RESERVED8 = 8,
  LOC_RESERVED9 = 9,
  LOC_SCPER = 10,  // system-controller peripheral board
  LOC_RESERVED11 = 11,
  LOC_NONE = 12,  // placeholder
};

typedef std::int32_t TMVComponentType_t;

// Type codes.
inline constexpr TMVComponentType_t TYPE_NONE = 50;  // not determined, or nothing present
// Slot-1 boards.
inline constexpr TMVComponentType_t TYPE_HPCI = 2;
inline constexpr TMVComponentType_t TYPE_V2HPCIX = 3;
inline constexpr TMVComponentType_t TYPE_MCPU = 4;
inline constexpr TMVComponentType_t TYPE_WPCI = 5;
inline constexpr TMVComponentType_t TYPE_HPCIX = 7;
// Slot-0 board.
inline constexpr TMVComponentType_t TYPE_CPU = 1;
// Other units (codes of our own choosing).
inline constexpr TMVComponentType_t TYPE_EXB = 10;
inline constexpr TMVComponentType_t TYPE_CSB = 11;
inline constexpr TMVComponentType_t TYPE_SC = 12;
inline constexpr TMVComponentType_t TYPE_FANTRAY = 13;
inline constexpr TMVComponentType_t TYPE_SCPER = 14;
inline constexpr TMVComponentType_t TYPE_CENTERPLANE = 16;  // the location-4 component
inline constexpr TMVComponentType_t TYPE_PS_A = 17;         // power-supply models
inline constexpr TMVComponentType_t TYPE_PS_B = 18;
// Sub-FRUs.
inline constexpr TMVComponentType_t TYPE_DIMM = 23;
inline constexpr TMVComponentType_t TYPE_ECACHE = 24;
inline constexpr TMVComponentType_t TYPE_MEZZ = 39;
inline constexpr TMVComponentType_t TYPE_MEZZX = 40;
inline constexpr TMVComponentType_t TYPE_WCIDIMM = 44;
inline constexpr TMVComponentType_t TYPE_CDCDIMM = 45;
// Cassettes and Paroli cards.
inline constexpr TMVComponentType_t TYPE_C3V = 33;
inline constexpr TMVComponentType_t TYPE_C5V = 34;
inline constexpr TMVComponentType_t TYPE_C3VX = 35;
inline constexpr TMVComponentType_t TYPE_PAROLI = 36;

typedef std::uint32_t ContainerInfo_t;
// Only container information whose most significant byte is below this denotes a container.
inline constexpr unsigned CONTAINER_INFO_LIMIT = 38;
// A container information word that denotes no container (top byte 0xff).
inline constexpr ContainerInfo_t NO_CONTAINER_INFO = 0xff000000u;

// Container types of the sub-containers that getContainerNumInfo numbers.
enum ContainerType_t : int {
  CT_CDCDIMM = 7,
  CT_CPU_ECACHE = 15,
  CT_CPU_DIMM = 16,
  CT_MCPU_ECACHE = 19,
  CT_MEZZ = 20,
  CT_WCIDIMM = 23,
  CT_MEZZX = 28,
};

// The "STATE" property the plug-in keeps in the tree: a FRU node's is its power, a
// location node's whether it holds a unit. Every reader of the tree compares with these.
inline constexpr int FRU_STATE_OFF = 0;
inline constexpr int FRU_STATE_POWERED = 1;
inline constexpr int LOCATION_STATE_EMPTY = 0;
inline constexpr int LOCATION_STATE_OCCUPIED = 1;

enum OnOff : int { ON = 0, OFF = 1 };  // power state; 0 means powered
typedef int SeeprNum;                  // E-cache / Mcat SEEPROM number
typedef int TMV_Dimm;                  // DIMM number 0..31

enum Result : int {
  SUCCESS = 0,
  E_INVALID = 201,    // invalid component or argument
  E_NOT_FOUND = 202,  // no such container
  E_DOOR = 203,       // a daemon could not be reached or answered garbage
};
static_assert(results::COMPONENT.holds(E_INVALID) && results::COMPONENT.holds(E_DOOR));
// Every Result but success, its name and its meaning.
inline constexpr results::ResultWords COMPONENT_RESULTS[] = {
    {E_INVALID, "E_INVALID", "invalid argument"},
    {E_NOT_FOUND, "E_NOT_FOUND", "not found"},
    {E_DOOR, "E_DOOR", "a daemon could not be reached or answered garbage"},
};
static_assert(results::fitsRange(COMPONENT_RESULTS, results::COMPONENT));

// Counts.
inline constexpr int MAX_EXP_BOARDS = 18;
inline constexpr int HP_CARDS_PERPCI = 4;
inline constexpr int HP_CARDS_PERWPCI = 2;
inline constexpr int PAROLI_CARDS_PERWPCI = 2;
inline constexpr int MAX_FAN_TRAYS = 8;
inline constexpr int MAX_POWER_SUPPLIES = 6;
inline constexpr int MAX_CSBS = 2;

}  // namespace tmv
