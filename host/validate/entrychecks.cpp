/* SPDX-License-Identifier: Apache-2.0 */
/* The entry point: loading, a null table, a table filled twice, the slots it fills, what the library exports. */
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>

#include "host/platform/elfsymbols.h"
#include "host/validate/checks.h"

namespace chivalidate {

namespace {

/* Bytes ChiNodeEntry may write: the two version words and the eleven callback members. */
bool entryMayWrite(size_t offset)
{
    // Offsets 4 to 11 hold the two version words. Bytes 0 to 3 lie outside the range, so the node
    // may change them only if a slot covers them.
    if (offset >= 4 && offset < 12) {
        return true;
    }
    // A slot is one eight-byte function pointer, tested as a half-open range: the byte at
    // slot.offset + 8 already belongs to whatever follows.
    for (const CallbackSlot& slot : CallbackSlots) {
        if (offset >= slot.offset && offset < slot.offset + 8) {
            return true;
        }
    }
    return false;
}

/* The table sits in a guarded buffer longer than the platform's, so a write past byte 192 shows. */
constexpr size_t TableBytes = sizeof(NodeCallbackTable) + 64;

// LoadedNode::open does all the work here, and its error text becomes the verdict. The checks
// below that call the node open the library again for themselves, so none depends on this one
// having run.
bool loads(const CheckContext& ctx, std::string& message, std::string&)
{
    std::string error;
    auto        node = LoadedNode::open(ctx.library, &error);
    if (!node) {
        message = "the library does not load with every symbol bound (RTLD_NOW): " + error;
        return false;
    }
    return true;
}

bool nullTable(const CheckContext& ctx, std::string& message, std::string&)
{
    std::string error;
    auto        node = LoadedNode::open(ctx.library, &error);
    if (!node) {
        message = "cannot load the library: " + error;
        return false;
    }
    // enterCallback and leaveCallback bracket the bare entry call and give it a name. Nothing is
    // compared afterwards: coming back from the call is the whole pass condition.
    enterCallback("ChiNodeEntry");
    node->entry()(nullptr);
    leaveCallback();
    return true;
}

// Works in three stages: one call on a table of 0xFF bytes shows what the entry writes, a second
// call on the same table must change nothing, and a call on a fresh zeroed table must give the
// same callbacks.
bool fillTwice(const CheckContext& ctx, std::string& message, std::string&)
{
    std::string error;
    auto        node = LoadedNode::open(ctx.library, &error);
    if (!node) {
        message = "cannot load the library: " + error;
        return false;
    }
    // Misalignment 0 puts the table on an 8-byte boundary, which its pointer members need. The 64
    // spare bytes are ordinary data of the buffer, so an overrun into them is caught by the byte
    // loop, and a longer one by the guard.
    auto table = GuardedBuffer::make(TableBytes, 0, "callback table");
    // GuardedBuffer::make hands out zeroed data, in which a stray write of zero would not show.
    // Filling with 0xFF makes such a write visible.
    std::memset(table->data(), 0xFF, TableBytes);
    enterCallback("ChiNodeEntry");
    node->entry()(reinterpret_cast<NodeCallbackTable*>(table->data()));
    leaveCallback();
    // The guards cover only what lies before byte 0 and from byte TableBytes on, so they are
    // checked apart from the loop over the data below.
    long guard = 0;
    if (table->damagedGuard(&guard)) {
        message = "ChiNodeEntry wrote outside the callback table (guard byte at offset " + std::to_string(guard) + ")";
        return false;
    }
    // Walks the spare bytes too. With the 192-byte table, a change at byte 200 is reported as past
    // the table, and one below 192 that no slot or version word covers as not a member it fills.
    for (size_t i = 0; i < TableBytes; ++i) {
        if (!entryMayWrite(i) && table->data()[i] != 0xFF) {
            message = "ChiNodeEntry changed byte " + std::to_string(i) + " of a table filled with 0xFF" +
                      (i >= sizeof(NodeCallbackTable) ? " (past the platform's 192-byte table)" : " (not a member it fills)");
            return false;
        }
    }
    // A copy of the whole buffer, since the next call writes to the same memory. It serves twice:
    // for the byte comparison after the second call, and for the slots of the fresh table.
    const std::vector<uint8_t> first(table->data(), table->data() + TableBytes);
    enterCallback("ChiNodeEntry");
    node->entry()(reinterpret_cast<NodeCallbackTable*>(table->data()));
    leaveCallback();
    // Here the slots and version words count too: no byte may differ, so an entry that toggles or
    // counts something in the table on each call fails.
    for (size_t i = 0; i < TableBytes; ++i) {
        if (table->data()[i] != first[i]) {
            message = "the second ChiNodeEntry call on the same table changed byte " + std::to_string(i);
            return false;
        }
    }
    /* A fresh table gets the same callbacks. */
    NodeCallbackTable other = {};
    enterCallback("ChiNodeEntry");
    node->entry()(&other);
    leaveCallback();
    // Only the slots are compared. Bytes the entry leaves alone are 0xFF in the first table and
    // zero in this one, so comparing the whole tables would fail for a correct node.
    for (const CallbackSlot& slot : CallbackSlots) {
        if (std::memcmp(reinterpret_cast<const uint8_t*>(&other) + slot.offset, first.data() + slot.offset, 8) != 0) {
            message = std::string("a second table got another ") + slot.name + " than the first";
            return false;
        }
    }
    return true;
}

/* Whether `address` lies in an executable segment of the object loaded at `handle`; its path is never parsed. */
bool inExecutableSegment(uintptr_t address, void* handle)
{
    // The link map gives the load bias of the object behind the handle, and dl_iterate_phdr
    // reports the same bias in dlpi_addr. Matching on that number finds the right object without
    // comparing file names.
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        return false;
    }
    // dl_iterate_phdr takes a plain function pointer, so the lambda cannot capture anything. What
    // it needs and what it finds both travel through this struct.
    struct Search {
        uintptr_t base;
        uintptr_t address;
        bool      found;
    } search = { static_cast<uintptr_t>(map->l_addr), address, false };
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            // Returning 0 goes on to the next loaded object. Once the bias matches, the callback
            // returns 1 at its end, which stops the walk whether or not a segment matched.
            if (info->dlpi_addr != s->base) {
                return 0;
            }
            for (ElfW(Half) k = 0; k < info->dlpi_phnum; ++k) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[k];
                // p_vaddr is relative to the load bias, so the sum is the address in memory. With
                // a bias of 0x10000, a p_vaddr of 0x1000 and a p_memsz of 0x500, the segment runs
                // from 0x11000 up to but not including 0x11500.
                const uintptr_t   lo = info->dlpi_addr + ph.p_vaddr;
                // PF_X separates code from the library's data: a pointer to one of its variables
                // passes the dladdr test in slots() but is turned down here.
                if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0 && s->address >= lo &&
                    s->address < lo + ph.p_memsz) {
                    s->found = true;
                }
            }
            return 1;
        },
        &search);
    return search.found;
}

// Tests each slot from the coarsest question to the finest: is it filled, does it point into this
// library, does it point into code. The first slot that fails ends the check, so the message names
// one callback.
bool slots(const CheckContext& ctx, std::string& message, std::string&)
{
    std::string error;
    auto        node = LoadedNode::open(ctx.library, &error);
    if (!node) {
        message = "cannot load the library: " + error;
        return false;
    }
    Dl_info self = {};
    // The object that holds ChiNodeEntry itself is the reference: its base address is what each
    // callback's object must match.
    if (dladdr(reinterpret_cast<void*>(node->entry()), &self) == 0 || self.dli_fname == nullptr) {
        message = "dladdr knows no object for ChiNodeEntry";
        return false;
    }
    for (const CallbackSlot& slot : CallbackSlots) {
        void* fn = nullptr;
        // The slot is known only by its byte offset, so the pointer is copied out of the table as
        // bytes instead of being read through a named member.
        std::memcpy(&fn, reinterpret_cast<const uint8_t*>(&node->table()) + slot.offset, sizeof(fn));
        if (fn == nullptr) {
            message = std::string("ChiNodeEntry left ") + slot.name + " empty";
            return false;
        }
        Dl_info where = {};
        // Compares base addresses, not names, so the path the library was loaded by does not
        // matter. A slot that points into some other shared object fails here, and the message
        // adds that object's file name when dladdr gives one.
        if (dladdr(fn, &where) == 0 || where.dli_fbase != self.dli_fbase) {
            message = std::string(slot.name) + " points to " + hex(reinterpret_cast<uintptr_t>(fn)) +
                      ", outside the library" +
                      (where.dli_fname != nullptr ? std::string(" (in ") + where.dli_fname + ")" : "");
            return false;
        }
        if (!inExecutableSegment(reinterpret_cast<uintptr_t>(fn), node->handle())) {
            message = std::string(slot.name) + " points to " + hex(reinterpret_cast<uintptr_t>(fn)) +
                      ", not into the library's code";
            return false;
        }
    }
    return true;
}

/* A short life of one node, with the table it was handed at load compared after every callback. */
bool tableKept(const CheckContext& ctx, std::string& message, std::string&)
{
    Fixture f;
    // Returns true when the table differs, and then leaves the reason in the message, so it can
    // stand in the || chains below. It reads f.node only when called, which is why it may be
    // defined before f.open.
    auto    changed = [&](const char* after) {
        const std::string d = tableChanged(*f.node);
        if (!d.empty()) {
            message = std::string(after) + " " + d;
        }
        return !d.empty();
    };
    if (!f.open(ctx, PlatformOptions{ ctx.seed }, message)) {
        return false;
    }
    // Short-circuiting keeps the order and stops at the first failure, whose message stands. The
    // first comparison comes before the node is created, so a change made by then is not blamed on
    // pCreate.
    if (changed("pSetNodeInterface") || !f.create(message) || changed("pCreate") ||
        !f.negotiate(1920, 1080, message) || changed("pQueryBufferInfo or pSetBufferInfo")) {
        return false;
    }
    // The platform is told a request index from 0 and a frame number from 1, so the four requests
    // are frames 1 to 4.
    for (uint64_t frame = 1; frame <= 4; ++frame) {
        f.platform->beginRequest(frame - 1, frame);
        for (uint32_t call = 0; call < MaxCalls; ++call) {
            f.platform->beginCall(call);
            TidyRequest     req(f.handle, frame);
            const CDKResult r = invoke("pProcessRequest", f.node->table().pProcessRequest, &req.info);
            // Only a result outside the known set fails the check. A known result other than
            // success just ends the frame below, as this check is about the table and not about
            // how requests turn out.
            if (!knownResult(r)) {
                message = "pProcessRequest of frame " + std::to_string(frame) + " gave " + resultName(r);
            } else if (!req.damage().empty()) {
                message = "pProcessRequest of frame " + std::to_string(frame) + " " + req.damage();
            }
            // The message is tested first, so that changed() cannot overwrite an earlier reason. A
            // call that succeeded and still reports dependencies is repeated, up to MaxCalls
            // times.
            if (!message.empty() || changed("pProcessRequest") || r != ResultSuccess || req.dependency.count == 0) {
                break;
            }
        }
        // Runs after each way out of the call loop and before the message is tested, so a failing
        // frame also gets its request ended.
        f.platform->endRequest(nullptr);
        if (!message.empty()) {
            return false;
        }
    }
    ChiNodeMetadataList list = {};
    list.size                = sizeof(list);
    list.hNodeSession        = f.handle;
    const CDKResult r = invoke("pQueryMetadataPublishList", f.node->table().pQueryMetadataPublishList, &list);
    if (!knownResult(r)) {
        message = "pQueryMetadataPublishList gave " + resultName(r);
        return false;
    }
    if (changed("pQueryMetadataPublishList")) {
        return false;
    }
    // The table is compared a last time only after a successful destroy, so a failure of pDestroy
    // itself keeps its own message.
    return f.destroy(message) && !changed("pDestroy");
}

bool exports(const CheckContext& ctx, std::string& message, std::string&)
{
    chihost::DynamicSymbols symbols;
    std::string             error;
    if (!chihost::readDynamicSymbols(ctx.library, &symbols, &error)) {
        message = "cannot read the library's dynamic symbols: " + error;
        return false;
    }
    // Gathered before the entry is looked up but reported after it: a library that lacks
    // ChiNodeEntry gets that message, even if it exports other names.
    std::vector<std::string> extra;
    for (const std::string& name : symbols.defined) {
        if (name != "ChiNodeEntry") {
            extra.push_back(name);
        }
    }
    if (symbols.defined.count("ChiNodeEntry") == 0) {
        message = "the library does not export ChiNodeEntry";
        return false;
    }
    if (!extra.empty()) {
        message = "the library exports " + std::to_string(extra.size()) + (extra.size() == 1 ? " symbol" : " symbols") +
                  " besides ChiNodeEntry:";
        // Names at most five, while the count in the message is the full one: with seven extra
        // symbols it says 7, lists five and ends in dots.
        for (size_t i = 0; i < extra.size() && i < 5; ++i) {
            message += " " + extra[i];
        }
        message += extra.size() > 5 ? " ..." : "";
        /* -fvisibility=hidden leaves the C++ runtime's weak and unique symbols exported: only a version script
           keeps them in. */
        message += "; the cure: link with a version script that exports ChiNodeEntry alone, "
                   "{ global: ChiNodeEntry; local: *; }; in a file passed as -Wl,--version-script=FILE";
        return false;
    }
    return true;
}

} /* namespace */

// The load check comes first because its failure explains those of the other checks that open the
// library. The exports check reads the symbol table by path instead.
void addEntryChecks(std::vector<Check>& checks)
{
    checks.push_back({ "entry.load", "the library loads with every symbol bound and has ChiNodeEntry", loads });
    checks.push_back({ "entry.null-table", "ChiNodeEntry(nullptr) returns without a fault", nullTable });
    checks.push_back({ "entry.fill-twice",
                       "ChiNodeEntry fills only its members, the same way twice, and nothing past the table",
                       fillTwice });
    checks.push_back({ "entry.slots", "every callback member is filled and points into the library's code", slots });
    checks.push_back({ "entry.table-kept",
                       "the callback table ChiNodeEntry filled stays as it left it while the node runs", tableKept });
    checks.push_back({ "entry.exports", "ChiNodeEntry is the only symbol the library defines for others", exports });
}

} /* namespace chivalidate */
