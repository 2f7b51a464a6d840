// The job file's settings lookup and fx_chain cut, on any bytes.
#include "job/host_settings.h"
#include "job/job_settings.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const tarvo::JobSettings settings = tarvo::loadJobSettings(text);

    // The block size is always within its clamp.
    if (settings.jobBlockSize < 32 || settings.jobBlockSize > 256)
        std::abort();

    // The chain text is empty, or a piece of the job from a "[" after the
    // first "fx_chain" key to the "]" that balances it.
    const std::string& chain = settings.chainText;
    if (!chain.empty()) {
        const std::size_t key = text.find("\"fx_chain\"");
        if (key == std::string_view::npos || chain.front() != '[' || chain.back() != ']')
            std::abort();
        const std::size_t at = text.find(chain, key);
        if (at == std::string_view::npos || text.find('[', key) != at)
            std::abort();
        long depth = 0;
        for (std::size_t i = 0; i < chain.size(); ++i) {
            depth += chain[i] == '[' ? 1 : chain[i] == ']' ? -1 : 0;
            if (depth <= 0 && i + 1 != chain.size())
                std::abort();  // closed before its end
        }
        if (depth != 0)
            std::abort();
    }

    // A lookup of any key never reads outside the text, and finds nothing
    // where the quoted key is absent.
    const double fallback = 12345.0;
    if (text.find("\"rate\"") == std::string_view::npos && tarvo::lookupJobNumber(text, "rate", fallback) != fallback)
        std::abort();
    // The session's settings are always usable ones, whatever the job.
    std::vector<std::string> problems;
    const tarvo::HostSettings host = tarvo::loadHostSettings(text, problems);
    if (!(host.tempo >= 1.0 && host.tempo <= 1000.0) || host.timeSigNumerator < 1 || host.timeSigNumerator > 64
        || host.timeSigDenominator < 1 || host.timeSigDenominator > 64
        || (host.timeSigDenominator & (host.timeSigDenominator - 1)) != 0 || problems.size() > 2)
        std::abort();
    return 0;
}
