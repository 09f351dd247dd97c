// Stands in for the main program in the launch tests: appends its arguments, one per line, to the
// file named by ORVANE_FAKE_MAIN_RECORD, then ends.
#include <cstdlib>
#include <fstream>

int main(int argc, char** argv)
{
    const char* record = std::getenv("ORVANE_FAKE_MAIN_RECORD");
    if (!record)
        return 1;
    std::ofstream out(record, std::ios::app);
    out << "start\n";
    for (int i = 1; i < argc; ++i)
        out << argv[i] << "\n";
    return 0;
}
