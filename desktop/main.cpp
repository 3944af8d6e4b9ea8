/*
 * Process entry point; all work is delegated to the library's run function.
 */
#include "desktop/app/run.h"

int main() {
  tessary_desktop_lib::run();
}
