#include "batch/status.h"

#include "runtime/console.h"

namespace velnorak::status {

void file_started(std::string_view input_name, std::string_view output_name) {
  if (detail::g_hidden) return;
  Console& con = console();
  con.clear_screen();
  con.print_text(kInputLabel, Separator::none);
  con.print_text(input_name, Separator::end_of_line);
  con.print_text(kOutputLabel, Separator::none);
  con.print_text(output_name, Separator::end_of_line);
  // The names are shown at once, also when opening the file then takes a while.
  con.present();
}

void trap_entered() {
  if (detail::g_hidden) return;
  Console& con = console();
  con.move_cursor(kTrapRow, std::nullopt);
  con.print_text("", Separator::end_of_line);
}

}  // namespace velnorak::status
