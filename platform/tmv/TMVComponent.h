// Identity of one hardware component. A plain value; not thread-safe by itself
// (copy it per thread).
#pragma once

#include <string>

#include "tmvtypes.h"

class TMVComponent {
 public:
  // (LOC_NONE, -1, TYPE_NONE) is the placeholder that is assigned or filled in later.
  TMVComponent(tmv::TMVComponentLocation_t location, int number, tmv::TMVComponentType_t typeCode);

  // 0 (tmv::SUCCESS) when ContainerNum numbers the component: a unit, a sub-FRU or the
  // centerplane, with a number in range and positions that exist; else tmv::E_INVALID.
  // Units carry no positions and no parentType, except cards: a card's parentType must
  // be a card-carrying slot-1 board type (2, 3, 5, 7) whose table lists the card's
  // (typeCode, unitIndex), 35 counting as 33. A sub-FRU's parentType is either
  // TYPE_NONE or a board type that carries it. docs/numbering.md has the full rules.
  int validate() const;
  // Asks the hardware access daemon (IOXD_DOOR) for this component's type and stores it
  // in typeCode (possibly TYPE_NONE). 0 or an error code; typeCode untouched on failure.
  // Defined with the proxies (tmvproxies), since it is a door call.
  int initTMVComponentType();

  // "location=… number=… type=…", followed by " unit=… sub=… slot=… parent=…" when any
  // of those is set, for messages.
  std::string msgString() const;
  // A short slot text for messages, such as "EXB5/SLOT1" or "FT3". Only location and
  // number are needed (the type may still be TYPE_NONE); cards and sub-FRUs add their
  // position ("EXB5/SLOT1/IOC2"). Any value gives some text.
  std::string slotID() const;
  // Tree path of the component's node, such as "/frutree/chassis/EXB5/exb/SB0/cpu"; the
  // path cut at its last "/" is the location node it hangs under. Empty for a component
  // that does not validate.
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
