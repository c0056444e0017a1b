#pragma once

// The App and the host's own parts live in a library the launcher loads once the window's first
// frame is on the screen (doz-chat-app, beside the program): the hundred-odd libraries it maps and
// its tens of thousands of relocations come after that frame, not before it.

namespace doz::host {

class MainWindow;

// Loads the library and runs the program in it: it takes the window, runs the event loop and
// returns the exit code. A library that cannot be loaded is said in a message box and gives 1.
int runAppModule(MainWindow *window);

} // namespace doz::host

// The library's entry, found by this name. Takes the window (made with new) and deletes it before
// it returns.
using DozChatRun = int(doz::host::MainWindow *window);
inline constexpr char kDozChatRunName[] = "doz_chat_run";
