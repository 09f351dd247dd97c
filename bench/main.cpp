// The benchmark program: Google Benchmark's own command line, or a second process of a case.
#include "BenchSupport.h"

int main(int argc, char** argv)
{
    int code = 0;
    if (Bench::runChildRole(argc, argv, code))
        return code;
    Bench::useScratchHome();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
