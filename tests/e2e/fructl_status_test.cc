// fructl's one way of writing a status, over the one table of words each piece keeps
// beside its result codes: every row of every table is named as its piece names it, and
// each kind of code reads as the operator sees it.
#include <gtest/gtest.h>

#include <string>

#include "ResultRanges.h"
#include "daemonproto.h"
#include "door.h"
#include "ptree.h"
#include "status.h"
#include "tmvtypes.h"

namespace {

using fructl::statusName;
using fructl::statusText;

template <std::size_t N>
void everyRowNamed(const tmv::results::ResultWords (&table)[N]) {
  for (const auto& row : table) {
    if (row.code == 0) continue;  // every piece's success reads as the plug-in's "ok (0)"
    SCOPED_TRACE(row.code);
    ASSERT_NE(row.name, nullptr);
    EXPECT_EQ(statusName(row.code), row.name);
    const std::string text = statusText(row.code);
    EXPECT_EQ(text.rfind(std::string(row.name) + " (" + std::to_string(row.code) + ")", 0), 0u)
        << text;
    if (row.text != nullptr) {
      EXPECT_NE(text.find(row.text), std::string::npos) << text;
    }
  }
}

TEST(FructlStatus, EveryPiecesTableIsReadAsItsPieceNamesIt) {
  everyRowNamed(tmv::proto::DAEMON_RESULTS);
  everyRowNamed(PTREE_RESULTS);
  everyRowNamed(tmv::COMPONENT_RESULTS);
}

TEST(FructlStatus, EachKindOfCodeReadsAsTheOperatorSeesIt) {
  using tmv::door::DOOR_E_BUSY;
  using tmv::door::DOOR_E_TIMEOUT;
  struct Case {
    int code;
    std::string text;
  };
  const Case cases[] = {
      {0, "ok (0)"},
      {-1, "error (-1): no state object could be created"},  // the plug-in's own
      {tmv::proto::D_E_NO_DEVICE, "D_E_NO_DEVICE (2003): no such device"},
      {tmv::proto::SIM_E_OCCUPIED, "SIM_E_OCCUPIED (2006): the slot holds a unit already"},
      {PTREE_EPARSE, "PTREE_EPARSE (8): a configuration file could not be read or parsed"},
      {tmv::results::PMON_TRY_AGAIN_CODE, "PMON_TRY_AGAIN (11): try again"},
      {tmv::E_INVALID, "E_INVALID (201): invalid argument"},
      {DOOR_E_BUSY, "DOOR_E_BUSY (" + std::to_string(DOOR_E_BUSY) + "): busy, try again"},
      {DOOR_E_TIMEOUT,
       "DOOR_E_TIMEOUT (" + std::to_string(DOOR_E_TIMEOUT) + "): no reply within the timeout"},
      {9999, "error (9999)"},  // no piece's
  };
  for (const Case& c : cases) EXPECT_EQ(statusText(c.code), c.text);
  EXPECT_EQ(statusText(tmv::proto::D_E_NO_DEVICE, "no fan tray 9"),
            "D_E_NO_DEVICE (2003): no fan tray 9");
}

}  // namespace
