// The readable names of units, shared by `fructl sim`, the FRU verbs and the simulator:
//   fantray N | ps N | csb N | sc N | scper N | centerplane | exb N | slot0 N
//   slot1 N [hpci|v2hpcix|mcpu|wpci|hpcix]
//   cassette N c3v|c5v|c3vx POS [on BOARDTYPE]     paroli N POS [on wpci]
// N is the unit (or expander) number, POS the card's position among the cards of its
// type on the board. Stateless; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "TMVComponent.h"

namespace tmv {

// Parses the words of one unit name. 0 and `out` filled, or E_INVALID with `error`
// saying which word was wrong and what was expected (`out` untouched).
int parseUnit(const std::vector<std::string>& words, TMVComponent& out, std::string& error);
// The same for one string of words separated by blanks.
int parseUnit(const std::string& text, TMVComponent& out, std::string& error);
// The unit's name in the syntax above (parseUnit gives the component back); components
// the syntax has no name for are shown by their msgString().
std::string unitText(const TMVComponent& c);

}  // namespace tmv
