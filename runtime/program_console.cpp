/*
 * Builds a console together with the one view that receives its bytes, and keeps it in force for
 * the owning object's lifetime. A setup, probed from standard output or given by the caller, picks
 * the view and the grid size. Each owner remembers the console it replaced, so nested owners must
 * end in reverse order of their making.
 */
#include "runtime/program_console.h"

#include <new>
#include <optional>

#include "platform/terminal.h"
#include "runtime/screen.h"
#include "runtime/transcript.h"

namespace velnorak {

namespace {

// The view of a console shown nowhere: every byte given to it is dropped.
class NoView final : public ConsoleSink {
 public:
  void write(std::string_view) override {}
};

}  // namespace

struct detail::ProgramConsoleParts {
  explicit ProgramConsoleParts(const ConsoleSetup& setup)
      : console(setup.route,
                setup.route == Console::Route::display ? grid_width(setup.terminal_columns) : 80,
                setup.route == Console::Route::display ? grid_height(setup.terminal_rows) : 25,
                make_view(setup)) {}

  // Called from the console's initializer, so the optionals must stay declared above the console:
  // emplacing into a member not yet constructed is undefined.
  ConsoleSink& make_view(const ConsoleSetup& setup) {
    if (setup.route == Console::Route::display) {
      return screen.emplace(setup.fd, setup.terminal_columns, setup.terminal_rows);
    }
    if (setup.fd == ConsoleSetup::kNowhere) return no_view.emplace();
    return transcript.emplace(setup.fd);
  }

  // Made before the console, which writes to one of them, and ended after it.
  std::optional<Transcript> transcript;
  std::optional<Screen> screen;
  std::optional<NoView> no_view;
  Console console;
};

namespace {

// The program's console, in the program's own storage: some 17 KiB, too much for the stack.
alignas(detail::ProgramConsoleParts) unsigned char
    g_reserved_storage[sizeof(detail::ProgramConsoleParts)];
bool g_reserved_storage_taken = false;

}  // namespace

int grid_width(int terminal_columns) { return terminal_columns < 80 ? 40 : 80; }

// The tallest of the three heights that fits, so 45 rows give 43. A terminal of 24 rows still gets
// 25, and Screen draws only the rows that fit.
int grid_height(int terminal_rows) {
  if (terminal_rows >= 50) return 50;
  if (terminal_rows >= 43) return 43;
  return 25;
}

ConsoleSetup host_console_setup() {
  ConsoleSetup setup;
  if (platform::term_is_capable() && platform::is_terminal(STDOUT_FILENO)) {
    const platform::TerminalSize size = platform::terminal_size(STDOUT_FILENO);
    setup.route = Console::Route::display;
    setup.terminal_columns = size.columns;
    setup.terminal_rows = size.rows;
  }
  return setup;
}

ProgramConsole::ProgramConsole() : ProgramConsole(host_console_setup()) {}

ProgramConsole::ProgramConsole(const ConsoleSetup& setup)
    : parts_(nullptr),
      in_reserved_storage_(!g_reserved_storage_taken),
      previous_(detail::g_program_console) {
  if (in_reserved_storage_) {
    parts_ = new (g_reserved_storage) detail::ProgramConsoleParts(setup);
    // Set only after construction succeeds, so a throw leaves the storage free for the next
    // console.
    g_reserved_storage_taken = true;
  } else {
    parts_ = new detail::ProgramConsoleParts(setup);
  }
  detail::g_program_console = &parts_->console;
}

ProgramConsole::~ProgramConsole() {
  // Restored first, so the global pointer never refers to a console being destroyed.
  detail::g_program_console = previous_;
  if (in_reserved_storage_) {
    // Placement new made these parts in static storage, so the destructor runs without any
    // deallocation.
    parts_->~ProgramConsoleParts();
    g_reserved_storage_taken = false;
  } else {
    delete parts_;
  }
}

Console& ProgramConsole::console() { return parts_->console; }

}  // namespace velnorak
