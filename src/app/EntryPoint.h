// The program's entry: one executable for every process kind. Browser and render processes get the
// program's runtime; the framework's other kinds only run its own code.
#pragma once

#include <QString>
#include <QStringList>

namespace Kelvra {

// The command line without the program path, as one text: the arguments joined by blanks, those
// with a blank in double quotes.
QString commandLineText(int argc, char** argv);
// Waits until a debugger is attached when "--waitDebugger=<kind>" names this process's kind.
void waitForDebuggerIfRequested(const QString& commandLine);
// True when "--unpin" was found (anywhere in the text) and handled; the process then ends with 0.
bool unpinIfRequested(const QString& commandLine);
// The whole life of the process; its exit code.
int runProgram(int argc, char** argv);

} // namespace Kelvra
