// The Linux engine with the Windows bridge under Wine beside the Linux
// bridge: round trips and throughput, each through the same client code.
#include "bench.h"

#include <cstdio>

namespace tarvo::bench {

void measureWine(const Settings& settings, const std::string& windowsBridge, std::vector<Row>& rows, const Record& record)
{
    Settings wine = settings;
    wine.bridgePath = windowsBridge;
    const std::string pass = passThroughJob(settings);

    std::fprintf(stderr, "tarvo_bench: paced round trips, Linux and Wine bridges (%.0f s each)...\n", settings.roundTripSeconds);
    const Percentiles linuxTrip = pacedRoundTrip(settings, true);
    const Percentiles wineTrip = pacedRoundTrip(wine, true);
    record("wine_round_trip_median_ms", wineTrip.median);
    record("wine_round_trip_p99_ms", wineTrip.p99);
    record("linux_round_trip_median_ms", linuxTrip.median);
    record("linux_round_trip_p99_ms", linuxTrip.p99);
    rows.push_back({"round trip, pass-through: median / p99", number(wineTrip.median) + " / " + number(wineTrip.p99) + " ms",
                    number(linuxTrip.median) + " / " + number(linuxTrip.p99) + " ms",
                    number(wineTrip.median / linuxTrip.median), ""});

    std::fprintf(stderr, "tarvo_bench: throughput, Linux and Wine bridges (%.0f s of audio each)...\n", settings.throughputSeconds);
    const Throughput linuxSpeed = throughput(settings, pass);
    const Throughput wineSpeed = throughput(wine, pass);
    record("wine_throughput_x_realtime", wineSpeed.bridgeSpeed);
    record("linux_throughput_x_realtime", linuxSpeed.bridgeSpeed);
    rows.push_back({"throughput, pass-through, as fast as it goes", number(wineSpeed.bridgeSpeed) + "x real time",
                    number(linuxSpeed.bridgeSpeed) + "x real time", number(wineSpeed.bridgeSpeed / linuxSpeed.bridgeSpeed), ""});

    std::fprintf(stderr, "tarvo_bench: start to ready, Linux and Wine bridges...\n");
    const double linuxStart = startToReady(settings, pass, 10);
    const double wineStart = startToReady(wine, pass, 10);
    record("wine_start_to_ready_ms", wineStart);
    record("linux_start_to_ready_ms", linuxStart);
    rows.push_back({"start to ready (Wine already running)", number(wineStart) + " ms", number(linuxStart) + " ms",
                    number(wineStart / linuxStart), ""});
}

}  // namespace tarvo::bench
