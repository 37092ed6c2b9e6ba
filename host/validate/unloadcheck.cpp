/* SPDX-License-Identifier: Apache-2.0 */
/* Closing the library after its last instance: its destructors run, and must end cleanly. */
#include <nlohmann/json.hpp>

#include "host/validate/checks.h"

namespace chivalidate {

namespace {

bool unload(const CheckContext& ctx, std::string& message, std::string& metrics)
{
    Fixture f;
    if (!f.open(ctx, PlatformOptions{}, message) || !f.create(message) || !f.destroy(message)) {
        return false;
    }
    /* The platform stays bound while the destructors run: a destructor that logs is no fault. */
    std::string                    error;
    const LoadedNode::Unload       how = f.node->close(&error);
    if (how == LoadedNode::Unload::Refused) {
        message = "dlclose after the last pDestroy failed: " + error;
        return false;
    }
    if (how == LoadedNode::Unload::StaysLoaded) {
        /* The loader keeps such a library for the life of the process, by design: its destructors run at exit. */
        metrics = nlohmann::json{ { "note", "the library stays loaded after dlclose (a NODELETE flag, or unique "
                                            "symbols); its destructors run only at the process's exit, unchecked" } }
                      .dump();
    }
    return f.clean(message);
}

} /* namespace */

void addUnloadCheck(std::vector<Check>& checks)
{
    checks.push_back({ "lifecycle.unload",
                       "dlclose after the last pDestroy runs the library's destructors without a crash, hang or exit",
                       unload });
}

} /* namespace chivalidate */
