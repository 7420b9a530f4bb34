// The program's console for one run: the route and the grid's size decided once from what
// standard output is, the console and its view made, and put in force for console() while it
// lives, so that every run starts with a blank grid.
#pragma once

#include <unistd.h>

#include "runtime/console.h"

namespace velnorak {

// The grid's width and height on the display route, for a terminal of this many columns and rows.
int grid_width(int terminal_columns);
int grid_height(int terminal_rows);

// What a console is made from: the route, the descriptor its view writes to and, on the display
// route, the terminal's size. On the standard-output route the grid is 80 x 25.
struct ConsoleSetup {
  Console::Route route = Console::Route::standard_output;
  int fd = STDOUT_FILENO;  // kNowhere: a view that shows nothing
  int terminal_columns = 80;
  int terminal_rows = 25;

  static constexpr int kNowhere = -1;
  // A console on the standard-output route whose bytes go nowhere.
  static ConsoleSetup nowhere() { return {Console::Route::standard_output, kNowhere, 80, 25}; }
};

// The display route when standard output is a terminal and TERM is set and not "dumb"; else the
// standard-output route.
ConsoleSetup host_console_setup();

namespace detail {
struct ProgramConsoleParts;
}  // namespace detail

// Puts a console and its view in force as the program's, and the one in force before back when
// it goes. Its parts are held in storage set aside for them in the program: making the program's
// console asks the host for no memory but the transcript's block, which is done without when
// refused. Only a console made while another is in force is taken from the heap (an allocation
// failure then throws std::bad_alloc from the constructor).
class ProgramConsole {
 public:
  ProgramConsole();  // from host_console_setup()
  explicit ProgramConsole(const ConsoleSetup& setup);
  ~ProgramConsole();
  ProgramConsole(const ProgramConsole&) = delete;
  ProgramConsole& operator=(const ProgramConsole&) = delete;

  Console& console();

 private:
  detail::ProgramConsoleParts* parts_;
  bool in_reserved_storage_;
  Console* previous_;
};

}  // namespace velnorak
