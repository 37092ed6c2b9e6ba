/* SPDX-License-Identifier: Apache-2.0 */
/* Closing the library after its last instance: its destructors run, and must end cleanly. */
#include <dlfcn.h>
#include <link.h>

#include <nlohmann/json.hpp>

#include "host/validate/checks.h"

namespace chivalidate {

namespace {

/* Where the loader put the library, taken while the handle is good. */
const link_map* linkMapOf(void* handle)
{
    link_map* map = nullptr;
    return handle != nullptr && dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 ? map : nullptr;
}

/*
 * Runs the finalizers of a library the loader keeps, as a process's exit
 * would (its fini array backwards, then DT_FINI; the C++ destructors run
 * from the array): the check's process ends with _exit and would run none.
 */
void runExitFinalizers(const link_map* map)
{
    using Fini = void (*)();
    const ElfW(Addr) base  = map->l_addr;
    auto             place = [base](ElfW(Addr) p) { return p < base ? base + p : p; };
    ElfW(Addr) array = 0, fini = 0;
    size_t     bytes = 0;
    for (const ElfW(Dyn)* d = map->l_ld; d != nullptr && d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_FINI_ARRAY) {
            array = place(d->d_un.d_ptr);
        } else if (d->d_tag == DT_FINI_ARRAYSZ) {
            bytes = d->d_un.d_val;
        } else if (d->d_tag == DT_FINI) {
            fini = place(d->d_un.d_ptr);
        }
    }
    enterCallback("the library's destructors at exit");
    if (array != 0) {
        const Fini* fns = reinterpret_cast<const Fini*>(array);
        for (size_t i = bytes / sizeof(Fini); i-- > 0;) {
            if (fns[i] != nullptr && reinterpret_cast<uintptr_t>(fns[i]) != ~uintptr_t(0)) {
                fns[i]();
            }
        }
    }
    if (fini != 0) {
        reinterpret_cast<Fini>(fini)();
    }
    leaveCallback();
}

bool unload(const CheckContext& ctx, std::string& message, std::string& metrics)
{
    Fixture f;
    if (!f.open(ctx, PlatformOptions{}, message) || !f.create(message) || !f.destroy(message)) {
        return false;
    }
    /* The platform stays bound while the destructors run: a destructor that logs is no fault. */
    std::string                    error;
    const link_map* const          map = linkMapOf(f.node->handle());
    const LoadedNode::Unload       how = f.node->close(&error);
    if (how == LoadedNode::Unload::Refused) {
        message = "dlclose after the last pDestroy failed: " + error;
        return false;
    }
    if (how == LoadedNode::Unload::StaysLoaded) {
        /* The loader keeps such a library for the life of the process, by design: its destructors run at exit,
           so they are run here as exit runs them, and a crash in them is seen. */
        if (map == nullptr) {
            message = "the library stays loaded after dlclose and the loader does not say where it is: its "
                      "destructors cannot be run as the process's exit runs them";
            return false;
        }
        runExitFinalizers(map);
        metrics = nlohmann::json{ { "note", "the library stays loaded after dlclose (a NODELETE flag, or unique "
                                            "symbols); its destructors were run as the process's exit runs them" } }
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
