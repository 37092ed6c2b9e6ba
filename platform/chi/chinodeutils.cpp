/* SPDX-License-Identifier: Apache-2.0 */
#include "chinodeutils.h"

#include <algorithm>
#include <cstring>

CDKResult ChiNodeUtils::SetNodeInterface(const ChiNodeInterface* host, const char* nodeName,
                                         ChiNodeInterface* stored, uint32_t* word)
{
    if (host == nullptr || nodeName == nullptr || stored == nullptr || word == nullptr) {
        return ResultInvalidPointer;
    }
    /* A shorter table would leave the members we call past the host's end. */
    if (host->size < sizeof(ChiNodeInterface)) {
        return ResultFailed;
    }
    std::memcpy(stored, host, sizeof(ChiNodeInterface));
    *word = 1;
    return ResultSuccess;
}

namespace {

/* Accumulates requirements so that each satisfies every one merged in. */
class RequirementMerge {
public:
    void add(const BufferRequirement& r)
    {
        if (m_empty) {
            m_merged = r;
            m_empty  = false;
            return;
        }
        m_merged.minWidth      = std::max(m_merged.minWidth, r.minWidth);
        m_merged.minHeight     = std::max(m_merged.minHeight, r.minHeight);
        m_merged.maxWidth      = std::min(m_merged.maxWidth, r.maxWidth);
        m_merged.maxHeight     = std::min(m_merged.maxHeight, r.maxHeight);
        m_merged.optimalWidth  = std::max(m_merged.optimalWidth, r.optimalWidth);
        m_merged.optimalHeight = std::max(m_merged.optimalHeight, r.optimalHeight);
    }

    bool empty() const { return m_empty; }

    BufferRequirement result() const
    {
        BufferRequirement r = m_merged;
        /* An empty range (max below min) has nothing to clamp into. */
        if (r.maxWidth >= r.minWidth) {
            r.optimalWidth = std::clamp(r.optimalWidth, r.minWidth, r.maxWidth);
        }
        if (r.maxHeight >= r.minHeight) {
            r.optimalHeight = std::clamp(r.optimalHeight, r.minHeight, r.maxHeight);
        }
        return r;
    }

private:
    BufferRequirement m_merged = {};
    bool              m_empty  = true;
};

} /* namespace */

CDKResult ChiNodeUtils::DefaultBufferNegotiation(ChiNodeQueryBufferInfo* query)
{
    if (query == nullptr) {
        return ResultInvalidPointer;
    }
    ChiOutputPortQueryBufferInfo* outputs = query->pOutputPortQueryInfo;
    ChiInputPortQueryBufferInfo*  inputs  = query->pInputOptions;
    /* Refuse before writing anything, so a bad query is left as it came. */
    if ((query->numOutputPorts != 0 && outputs == nullptr) ||
        (query->numInputPorts != 0 && inputs == nullptr)) {
        return ResultInvalidPointer;
    }

    RequirementMerge allOutputs;
    for (uint32_t i = 0; i < query->numOutputPorts; ++i) {
        ChiOutputPortQueryBufferInfo& out = outputs[i];
        if (out.numConnectedInputPorts != 0 && out.pBufferRequirementsOfInputPorts != nullptr) {
            RequirementMerge downstream;
            for (uint32_t j = 0; j < out.numConnectedInputPorts; ++j) {
                downstream.add(out.pBufferRequirementsOfInputPorts[j]);
            }
            out.outputBufferOption = downstream.result();
        }
        allOutputs.add(out.outputBufferOption);
    }

    /* With no outputs there is nothing to derive the inputs from. */
    if (!allOutputs.empty()) {
        const BufferRequirement merged = allOutputs.result();
        for (uint32_t i = 0; i < query->numInputPorts; ++i) {
            inputs[i].inputBufferOption = merged;
        }
    }
    return ResultSuccess;
}
