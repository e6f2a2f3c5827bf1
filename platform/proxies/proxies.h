// Clients of the platform's other daemons. Each proxy is constructed with an object id
// and a door-name global, and every operation is one door call to the daemon that owns
// it. A daemon that is down, slow past the door timeout or answers garbage gives a
// non-zero code (a tmv::door::DoorResult or the daemon's own), never a hang or a crash.
// Out-parameters are untouched on failure. A proxy is not shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TMVComponent.h"
#include "door.h"
#include "tmvtypes.h"

typedef unsigned PMONObjectID_t;
typedef unsigned SEPDObjectID_t;

// Result the monitoring daemon gives when it asks the caller to try again.
inline constexpr int PMON_TRY_AGAIN = 11;

// A snapshot of device presence for cassettes and Paroli cards of every expander.
class Config {
 public:
  typedef int EXBNum;
  typedef int HPCNum;
  typedef int PARNum;
  Config();
  // 0 when present; non-zero when absent or out of range.
  int getHPCassettePresence(EXBNum exb, HPCNum slot) const;
  int getParoliCardPresence(EXBNum exb, PARNum slot) const;

  // Encoding used on the wire (fixed size; see docs/daemon-protocols.md).
  std::string encode() const;
  bool decode(const std::string& bytes);
  void setHPCassettePresence(EXBNum exb, HPCNum slot, int answer);
  void setParoliCardPresence(EXBNum exb, PARNum slot, int answer);

 private:
  std::int32_t cassette_[tmv::MAX_EXP_BOARDS][tmv::HP_CARDS_PERPCI];
  std::int32_t paroli_[tmv::MAX_EXP_BOARDS][tmv::PAROLI_CARDS_PERWPCI];
};

class PmonDataServiceProxy {
 public:
  PmonDataServiceProxy(PMONObjectID_t id, const char* door);
  int getDevicePresData(Config& config);
  // 0 with the state (0 meaning powered); PMON_TRY_AGAIN; other codes on failure.
  int getPowerState(TMVComponent& component, tmv::OnOff& state);

 private:
  PMONObjectID_t id_;
  tmv::door::DoorClient door_;
};

class FRUDataProxy {
 public:
  FRUDataProxy(SEPDObjectID_t id, const char* door);
  // Fills component.typeCode with the board type the SEEPROM reports.
  int getBoardType(TMVComponent& component);

 private:
  SEPDObjectID_t id_;
  tmv::door::DoorClient door_;
};

class FRUContainerProxy {
 public:
  FRUContainerProxy(SEPDObjectID_t id, const char* door);
  // Has the SEEPROM daemon drop what it holds for this container. 0 on success.
  int purgeSeepromInfo(const unsigned containerInfo);

 private:
  SEPDObjectID_t id_;
  tmv::door::DoorClient door_;
};

class DevPresentProxy {
 public:
  DevPresentProxy(unsigned id, const char* door, void* reserved);
  int getDevPresence(TMVComponent& component, bool& present);

 private:
  unsigned id_;
  tmv::door::DoorClient door_;
};

class Slot0CSRProxy {
 public:
  Slot0CSRProxy(unsigned id, const char* door);
  // 0 when the SEEPROM could be read; up to `len` bytes are copied into `buf`.
  int readLocalSeeprom(tmv::SeeprNum seeprom, unsigned offset, char* buf, int len);
  int readDIMMSeeprom(tmv::TMV_Dimm dimm, unsigned offset, char* buf, int len);

 private:
  unsigned id_;
  tmv::door::DoorClient door_;
};

class Slot1CSRProxy {
 public:
  Slot1CSRProxy(unsigned id, const char* door);
  int readMcatSeeprom(tmv::SeeprNum seeprom, unsigned offset, char* buf, int len);

 private:
  unsigned id_;
  tmv::door::DoorClient door_;
};
