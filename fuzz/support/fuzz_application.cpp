/*
 * Counts checks passed on to the next checker as in progress and completed, and aborts the process
 * when a check's callback runs twice.
 */
#include "fuzz/support/fuzz_application.h"

#include <cstdlib>
#include <memory>
#include <utility>

namespace nv::fuzz {

void counting_checker_t::check(uc::url_check_context_t&& context)
{
    ++in_progress_;
    // Shared by every copy of the callback, so a second call through any copy is caught.
    auto once = std::make_shared<bool>(false);
    context.callback = [this, once, callback = std::move(context.callback)](const nvs::report_t& report,
                                                                            const boost::system::error_code& error) {
        if (*once)
            std::abort();
        *once = true;
        --in_progress_;
        ++completed_;
        // A check may come without a callback; it is still counted.
        if (callback)
            callback(report, error);
    };
    next_.check(std::move(context));
}

} // namespace nv::fuzz
