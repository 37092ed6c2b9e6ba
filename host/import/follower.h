/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The follower of calls: which request and node instance each node line of
 * a capture belongs to, and what the lines of each call said, frame by
 * frame.
 */
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/import/capture.h"
#include "host/import/importer.h"
#include "host/import/messages.h"

namespace chimport {

enum ReadState { NotRead, Read, ReadAbsent };

/* What the dependency check of one process-request call printed. */
struct CallObs {
    bool     satisfied   = false;
    bool     zoomFailed  = false;
    int      moon        = NotRead;
    int32_t  moonValue   = 0;
    bool     hasEis      = false;
    double   eis[2]      = {};
    bool     sceneAbsent = false;
    bool     hasSmooth   = false;
    int32_t  smooth[4]   = {};
};

/* What the update of a satisfied request printed. */
struct UpdateObs {
    int      pos = 0; /* how far through the update's lines */
    bool     verbose = false;
    bool     done = false;
    bool     hasTransform = false;
    double   transform[9] = {};
    bool     noTransform = false;
    bool     noCrop = false;
    bool     hasBefore = false;
    int32_t  before[4] = {};
    int      moon = NotRead;
    int32_t  moonValue = 0;
    bool     pipTagMissing = false, pipSupportAbsent = false, pipMaxAbsent = false;
    bool     hasRatio = false;
    double   maxRatio = 0, zoom = 0;
    bool     hasPipResult = false;
    int32_t  pipResult = 0;
    bool     hasRatioStep = false;
    double   ratio = 0;           /* the picture-in-picture step's ratio */
    int32_t  ratioCrop[2] = {};   /* and the left and top it gave */
    bool     hasEisStep = false;
    double   eisStep[2] = {};
    bool     sceneAbsent = false;
    bool     hasRedefine = false;
    int32_t  fov[4] = {}, after[4] = {}, dim[2] = {};
};

struct BufferSet {
    uint32_t port = 0;
    int64_t  width = 0, height = 0;
};

struct FrameObs {
    std::vector<CallObs>   calls;
    UpdateObs              update;
    bool                   lost = false; /* lines of it may be missing */
    std::vector<BufferSet> buffersBefore;
};

/* One session of one node instance: from its first request to the last before it started again. */
struct InstanceObs {
    std::map<uint64_t, FrameObs> frames; /* by frame number */
    std::set<long>               threads;
    std::set<long>               processes; /* writers of lines whose layout shows no thread */
    bool                         verbose = false; /* the update's Verbose lines show */
    uint64_t                     lines = 0;       /* node lines that told something */
};

/*
 * Follows the node lines of one sink (logcat tag) line by line. A thread's
 * lines form a stream: check lines gather until the request line that ends
 * the call, and a satisfied call's update lines follow it in their order.
 */
class CallFollower {
public:
    CallFollower(LineCounts& counts, std::vector<std::string>& notes, std::string sink)
        : m_counts(counts), m_notes(notes), m_sink(std::move(sink))
    {
    }

    void line(const CaptureLine& l, uint64_t number);
    /* At the end of the capture: what a request under way was cut of. */
    void finish();

    /* Each instance's sessions in capture order. */
    std::map<int32_t, std::vector<InstanceObs>>& instances() { return m_instances; }
    /* Whether the capture holds Info lines at all: without them a smooth crop read cannot show. */
    bool infoSeen() const { return m_infoSeen; }
    /*
     * Empty, or why the capture's lines cannot be given to their instances,
     * and how to capture them: two instances wrote where its layout shows no
     * thread to tell them apart, or both sinks where it shows no tag.
     */
    const std::string& refusal() const { return m_refusal; }

private:
    struct Stream {
        std::vector<std::pair<Event, uint64_t>> check; /* this call's check lines, with line numbers */
        std::vector<BufferSet> buffers;
        bool     inUpdate = false;
        int32_t  instance = 0;
        bool     named    = false; /* a request line has named `instance` */
        size_t   session  = 0;
        uint64_t frame    = 0;
        bool     tainted  = false;
        long     pid      = -1;
        CaptureLine last; /* the stream's last node line */
        /* An update whose request line the capture lost or could not read: followed, then dropped. */
        bool      orphan = false;
        UpdateObs orphanUpdate;

        void endUpdate()
        {
            inUpdate = false;
            orphan   = false;
        }
    };

    InstanceObs& session(const Stream& st) { return m_instances[st.instance][st.session]; }
    static bool  restarts(const InstanceObs& session, uint64_t frame);
    void bad(uint64_t number, const std::string& why);
    void taint(Stream& st);
    void node(const CaptureLine& l, uint64_t number);
    void satisfied(Stream& st, const Event& e, const CaptureLine& l);
    bool startedAgain(Stream& st, const Event& e, int32_t id);
    bool accept(Stream& st, const Event& e, const CaptureLine& l);

    LineCounts&                                  m_counts;
    std::vector<std::string>&                    m_notes;
    std::string                                  m_sink;
    std::map<std::pair<long, long>, Stream>      m_streams;
    std::map<std::pair<long, long>, CaptureLine> m_lastByWriter; /* pid and tid, -1 where the layout has none */
    std::map<int32_t, std::vector<InstanceObs>>  m_instances;
    bool                                         m_infoSeen = false;
    std::string                                  m_refusal;
};

/* Takes an update line's values into what the update printed. */
void applyUpdateLine(const Event& e, UpdateObs& u);

} /* namespace chimport */
