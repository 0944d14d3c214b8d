/*
 * Implements the comment editor over libogg and libvorbis, with one vcedit_context per job.
 * vcedit_open_io reads pages until the Vorbis identification, comment and setup packets are
 * parsed. vcedit_write then writes the stream again, with a comment header rebuilt from the
 * comment list as the caller left it. Pages of other logical streams are copied into held_groups,
 * and each written Vorbis page first releases the oldest group, so foreign pages keep roughly
 * their place between Vorbis pages. Inside the module, failures travel as openFailure,
 * writeFailure or std::bad_alloc, and the public functions turn them into -1 and last_error text.
 * The sync state is shared by open and write, so writing goes on reading the input exactly where
 * the open stopped.
 */
#include "metadata/vcedit.h"

#include "metadata/codecErrorText.h"

#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// Bytes asked of the read function per call; the open gives up looking for a first page after 11
// such reads, that is 45056 bytes.
constexpr std::size_t chunkSize = 4096;

const char writeErrorText[] = "Error writing stream to output. Output stream may be corrupted or truncated.";

// An open failure: its text (none for a first page that begins no stream).
// text is null for a failure that sets no error text; library holds the
// codec library's own text, put after it.
struct openFailure {
    const char *text;
    std::string library = std::string();
};

// Thrown by outputWriter::raw on a short write; vcedit_write turns it into writeErrorText and -1.
struct writeFailure {};

// Each deleter clears the library state before deleting the struct, so resetting a holder or the
// whole context frees both the library's internal buffers and the object.
struct syncDeleter {
    void operator()(ogg_sync_state *s) const
    {
        ogg_sync_clear(s);
        delete s;
    }
};
struct streamDeleter {
    void operator()(ogg_stream_state *s) const
    {
        ogg_stream_clear(s);
        delete s;
    }
};
struct infoDeleter {
    void operator()(vorbis_info *i) const
    {
        vorbis_info_clear(i);
        delete i;
    }
};
struct commentDeleter {
    void operator()(vorbis_comment *c) const
    {
        vorbis_comment_clear(c);
        delete c;
    }
};

// Copies header and body into one string: a page cut by the sync state points into the sync
// buffer, which later reads reuse or move, while held pages wait until a Vorbis page is written.
std::string pageBytes(const ogg_page &page)
{
    std::string bytes(reinterpret_cast<const char *>(page.header), static_cast<std::size_t>(page.header_len));
    bytes.append(reinterpret_cast<const char *>(page.body), static_cast<std::size_t>(page.body_len));
    return bytes;
}

} // namespace

struct vcedit_context {
    // Shared by open and write; it holds input bytes not yet cut into pages.
    std::unique_ptr<ogg_sync_state, syncDeleter> sync_state;
    // Packet reassembly for the Vorbis stream; pages of any other serial are refused by it.
    std::unique_ptr<ogg_stream_state, streamDeleter> stream_state;
    std::unique_ptr<vorbis_comment, commentDeleter> comments;
    std::unique_ptr<vorbis_info, infoDeleter> info;
    vcedit_read_func read_fn = nullptr;
    vcedit_write_func write_fn = nullptr;
    void *input_handle = nullptr;
    long vorbis_serial = 0;
    // Serials of every first page in the opening group, the Vorbis one included; a later page
    // whose serial is not listed is taken as the start of a chained stream.
    std::vector<long> serials;
    // vcedit_write empties this, which is how a second write is refused.
    std::vector<unsigned char> main_header;
    std::vector<unsigned char> setup_header;
    std::string vendor_text;
    // Block size of the previous audio packet, 0 before the first; it steps the granule positions.
    int prev_block_size = 0;
    // Set when fetchPacket stopped at a page of an unknown serial, which writeStream must then
    // write itself.
    bool extra_page = false;
    bool end_of_input = false;
    // Empty groups are kept on purpose, so the count of groups follows the Vorbis pages read
    // against the pages written.
    std::deque<std::string> held_groups;
    // Both error fields survive vcedit_reset, so a failed open can still report its reason.
    bool has_error = false;
    std::string last_error;

    // Reads up to one chunk into the sync state; the bytes that arrived.
    std::size_t readChunk()
    {
        // ogg_sync_buffer gives null when it cannot grow its buffer; this is treated as out of
        // memory.
        char *buffer = ogg_sync_buffer(sync_state.get(), chunkSize);
        if (!buffer)
            throw std::bad_alloc();
        // A count of 0 means the input has ended or failed; every caller treats 0 as the end.
        const std::size_t got = read_fn(buffer, 1, chunkSize, input_handle);
        ogg_sync_wrote(sync_state.get(), static_cast<long>(got));
        return got;
    }

    // The next page the sync state holds, passing over unsynced bytes.
    bool nextPage(ogg_page &page)
    {
        // ogg_sync_pageout gives -1 after skipping bytes that start no page, 0 when it needs more
        // data and 1 for a page; only -1 is retried.
        int result;
        while ((result = ogg_sync_pageout(sync_state.get(), &page)) < 0) {
        }
        return result == 1;
    }

    bool knownSerial(long serial) const
    {
        return std::find(serials.begin(), serials.end(), serial) != serials.end();
    }

    void setError(const std::string &text)
    {
        has_error = true;
        last_error = text;
    }
};

namespace {

// Turns a failed push into an openFailure, so the open reports this text instead of the generic
// buffering one.
void addSerial(vcedit_context &c, long serial)
{
    try {
        c.serials.push_back(serial);
    } catch (const std::bad_alloc &) {
        throw openFailure{"Couldn't get enough memory to register new stream serial number."};
    }
}

// Reads the opening group of first pages and picks the first whose first packet is a Vorbis
// identification header, then pulls pages until the comment and setup packets are out. Failures
// throw, leaving vcedit_open_io to reset the context.
void openStream(vcedit_context &c)
{
    c.sync_state.reset(new ogg_sync_state);
    ogg_sync_init(c.sync_state.get());

    ogg_page page;
    std::size_t last = 0;
    // Up to 11 chunks are read while no page appears; on the next try the last read picks the
    // message: a short one (0 bytes for an empty input) means the input ran out, a full one means
    // no page was found.
    for (int reads = 0; !c.nextPage(page); ++reads) {
        if (reads == 11)
            throw openFailure{last < chunkSize ? "Input truncated or empty." : "Input is not an Ogg bitstream."};
        last = c.readChunk();
    }
    // The group for foreign pages that come before the Vorbis stream's first page.
    c.held_groups.emplace_back();

    bool haveVorbis = false;
    ogg_packet packet;
    for (;;) {
        // The opening group must start with first pages; failing that, the open fails without
        // setting error text.
        if (!ogg_page_bos(&page))
            throw openFailure{nullptr};
        const long serial = ogg_page_serialno(&page);
        bool isVorbis = false;
        {
            // A throwaway stream state inspects the page's first packet without committing to this
            // serial; it is cleared before either throw so its buffers are freed.
            ogg_stream_state scratch;
            ogg_stream_init(&scratch, static_cast<int>(serial));
            const bool pageTaken = ogg_stream_pagein(&scratch, &page) >= 0;
            const bool havePacket = pageTaken && ogg_stream_packetout(&scratch, &packet) == 1;
            if (havePacket)
                isVorbis = vorbis_synthesis_idheader(&packet) == 1;
            ogg_stream_clear(&scratch);
            if (!pageTaken)
                throw openFailure{"Error reading first page of Ogg bitstream."};
            if (!havePacket)
                throw openFailure{"Error reading initial header packet."};
        }
        // A non-Vorbis stream, or a second Vorbis stream in the same group, is only recorded and
        // carried through as raw pages.
        if (!isVorbis || haveVorbis) {
            addSerial(c, serial);
            c.held_groups.back() += pageBytes(page);
        } else {
            // Foreign first pages after the Vorbis one go into a new group, so they are written
            // after the first header page rather than before it.
            c.held_groups.emplace_back();
            c.vorbis_serial = serial;
            addSerial(c, serial);
            c.stream_state.reset(new ogg_stream_state);
            ogg_stream_init(c.stream_state.get(), static_cast<int>(serial));
            c.info.reset(new vorbis_info);
            vorbis_info_init(c.info.get());
            c.comments.reset(new vorbis_comment);
            vorbis_comment_init(c.comments.get());
            if (ogg_stream_pagein(c.stream_state.get(), &page) < 0)
                throw openFailure{"Error reading first page of Ogg bitstream."};
            if (ogg_stream_packetout(c.stream_state.get(), &packet) != 1)
                throw openFailure{"Error reading initial header packet."};
            const int refused = vorbis_synthesis_headerin(c.info.get(), c.comments.get(), &packet);
            if (refused < 0)
                throw openFailure{"Ogg bitstream does not contain Vorbis data.", oggErrorText(refused)};
            c.main_header.assign(packet.packet, packet.packet + packet.bytes);
            haveVorbis = true;
        }
        // The next page, after at least one further chunk.
        bool more = c.readChunk() > 0;
        while (!c.nextPage(page)) {
            if (!more)
                throw openFailure{"EOF before recognised stream."};
            more = c.readChunk() > 0;
        }
        // The first page that is not a first page ends the opening group; it stays in page for the
        // header loop below.
        if (!ogg_page_bos(&page))
            break;
    }
    if (!haveVorbis)
        throw openFailure{"Ogg bitstream does not contain a supported data-type."};

    // A Vorbis page found here has not yet been fed to the stream; pending makes the header loop
    // feed it before reading any further page.
    bool pending = false;
    if (ogg_page_serialno(&page) == c.vorbis_serial) {
        c.held_groups.emplace_back();
        pending = true;
    } else {
        c.held_groups.back() += pageBytes(page);
    }

    // headers counts packets taken: the identification packet is 1, the comment packet makes 2,
    // and the setup packet, stored while headers is 2, makes 3.
    int headers = 1;
    while (headers < 3) {
        int result;
        while (headers < 3 && (result = ogg_stream_packetout(c.stream_state.get(), &packet)) != 0) {
            if (result < 0)
                throw openFailure{"Corrupt secondary header."};
            // The result is not checked; a refused setup header shows up later as info without
            // codec_setup.
            vorbis_synthesis_headerin(c.info.get(), c.comments.get(), &packet);
            if (headers == 2)
                c.setup_header.assign(packet.packet, packet.packet + packet.bytes);
            ++headers;
        }
        if (headers == 3)
            break;
        if (pending) {
            pending = false;
        } else {
            while (!c.nextPage(page))
                if (c.readChunk() == 0)
                    throw openFailure{"EOF before end of Vorbis headers."};
            if (ogg_page_serialno(&page) == c.vorbis_serial)
                c.held_groups.emplace_back();
            else
                c.held_groups.back() += pageBytes(page);
        }
        ogg_stream_pagein(c.stream_state.get(), &page);  // other streams' pages are refused
    }
    // The count read is not used; writing goes on from whatever the sync state now holds.
    c.readChunk();
    // Copied so the rebuilt header keeps the original vendor even if the caller clears and refills
    // the comment list.
    c.vendor_text = c.comments->vendor ? c.comments->vendor : "";
}

// The comment header in the Vorbis I layout.
std::vector<unsigned char> buildCommentHeader(const vcedit_context &c)
{
    // oggpack writes the least significant bits first, so each 32-bit length comes out
    // little-endian; a 4-byte vendor and one comment "A=B" give 7 + 4 + 4 + 4 + 4 + 3 + 1 = 27
    // bytes.
    oggpack_buffer pack;
    oggpack_writeinit(&pack);
    oggpack_write(&pack, 3, 8);
    for (const char ch : std::string("vorbis"))
        oggpack_write(&pack, static_cast<unsigned char>(ch), 8);
    oggpack_write(&pack, static_cast<unsigned long>(c.vendor_text.size()), 32);
    for (const char ch : c.vendor_text)
        oggpack_write(&pack, static_cast<unsigned char>(ch), 8);
    const vorbis_comment &vc = *c.comments;
    oggpack_write(&pack, static_cast<unsigned long>(vc.comments), 32);
    for (int i = 0; i < vc.comments; ++i) {
        // A null entry is written as an empty comment, so the count written above still matches
        // the entries that follow.
        if (vc.user_comments[i]) {
            const int length = vc.comment_lengths[i];
            oggpack_write(&pack, static_cast<unsigned long>(length), 32);
            for (int k = 0; k < length; ++k)
                oggpack_write(&pack, static_cast<unsigned char>(vc.user_comments[i][k]), 8);
        } else {
            oggpack_write(&pack, 0, 32);
        }
    }
    // The framing bit; oggpack_bytes rounds it up to a whole final byte.
    oggpack_write(&pack, 1, 1);
    std::vector<unsigned char> bytes(oggpack_get_buffer(&pack), oggpack_get_buffer(&pack) + oggpack_bytes(&pack));
    oggpack_writeclear(&pack);
    return bytes;
}

class outputWriter {
public:
    outputWriter(vcedit_context &c, void *handle) : m_c(c), m_handle(handle) {}

    void raw(const void *bytes, std::size_t n)
    {
        // A zero-length write is skipped; any short count throws writeFailure and ends the whole
        // write.
        if (n > 0 && m_c.write_fn(bytes, 1, n, m_handle) != n)
            throw writeFailure{};
    }
    void raw(const std::string &bytes) { raw(bytes.data(), bytes.size()); }

    // Writing an empty group only drops it, which keeps groups and written pages in step.
    void headGroup()
    {
        if (!m_c.held_groups.empty()) {
            raw(m_c.held_groups.front());
            m_c.held_groups.pop_front();
        }
    }

    // An output page of the Vorbis stream, after the head held group.
    void page(const ogg_page &page)
    {
        headGroup();
        raw(page.header, static_cast<std::size_t>(page.header_len));
        raw(page.body, static_cast<std::size_t>(page.body_len));
    }

    void allGroups()
    {
        while (!m_c.held_groups.empty())
            headGroup();
    }

private:
    vcedit_context &m_c;
    void *m_handle;
};

// The next audio packet of the Vorbis stream; false at its end (or at the
// first page of a stream chained after it, which stays pending).
bool fetchPacket(vcedit_context &c, ogg_packet &packet, ogg_page &pending)
{
    // Packets come from pages already fed in; another page is read only when the stream state has
    // none left.
    for (;;) {
        const int result = ogg_stream_packetout(c.stream_state.get(), &packet);
        if (result == 1)
            return true;
        // -1 marks a gap in the packet sequence; the call is simply repeated for the next packet.
        if (result < 0)
            continue;
        // Set after the Vorbis page that carries the end-of-stream flag, so later pages are left
        // for the tail copy in writeStream.
        if (c.end_of_input)
            return false;
        ogg_page page;
        while (!c.nextPage(page))
            if (c.readChunk() == 0)
                return false;
        const long serial = ogg_page_serialno(&page);
        if (serial == c.vorbis_serial) {
            // Each Vorbis page read opens a new group for the foreign pages that follow it.
            ogg_stream_pagein(c.stream_state.get(), &page);
            c.held_groups.emplace_back();
            if (ogg_page_eos(&page))
                c.end_of_input = true;
        } else if (c.knownSerial(serial)) {
            // The writer may have used up every group, so one is opened for this page.
            if (c.held_groups.empty())
                c.held_groups.emplace_back();
            c.held_groups.back() += pageBytes(page);
        } else {
            // An unknown serial starts a stream chained after this one: its page is handed back
            // unwritten and no more audio is read.
            c.end_of_input = true;
            c.extra_page = true;
            // The copied page still points into the sync buffer, so writeStream writes it before
            // reading input again.
            pending = page;
            return false;
        }
    }
}

void writeStream(vcedit_context &c, void *handle)
{
    // Writes the three headers, then the audio packets on new pages with granule positions worked
    // out again, then the rest of the input. Both flags are reset so fetchPacket's stop conditions
    // start afresh.
    outputWriter out(c, handle);
    c.extra_page = false;
    c.end_of_input = false;
    ogg_stream_state output;
    ogg_stream_init(&output, static_cast<int>(c.vorbis_serial));
    // Clears the output stream state on every exit, including a writeFailure thrown partway.
    struct outputClear {
        ogg_stream_state &s;
        ~outputClear() { ogg_stream_clear(&s); }
    } clearOutput{output};

    std::vector<unsigned char> commentHeader = buildCommentHeader(c);
    // Header packets carry granule position 0 and packet numbers 0 to 2; only the first is marked
    // as beginning the stream.
    ogg_packet packet{};
    packet.packet = c.main_header.data();
    packet.bytes = static_cast<long>(c.main_header.size());
    packet.b_o_s = 1;
    ogg_stream_packetin(&output, &packet);
    packet = ogg_packet{};
    packet.packet = commentHeader.data();
    packet.bytes = static_cast<long>(commentHeader.size());
    packet.packetno = 1;
    ogg_stream_packetin(&output, &packet);
    packet = ogg_packet{};
    packet.packet = c.setup_header.data();
    packet.bytes = static_cast<long>(c.setup_header.size());
    packet.packetno = 2;
    ogg_stream_packetin(&output, &packet);

    ogg_page page;
    // Flushing puts the headers on their own pages, so the first audio packet starts a new page.
    while (ogg_stream_flush(&output, &page))
        out.page(page);
    // Foreign pages held while the headers were read go out before any audio page.
    out.allGroups();
    c.held_groups.emplace_back();

    ogg_page pending{};
    int64_t granule = 0;
    // Set by the previous packet and acted on before the next one goes in, so a page can end only
    // after a packet that came with its own granule position.
    bool wantFlush = false;
    bool wantOutput = false;
    while (fetchPacket(c, packet, pending)) {
        // A setup header that libvorbis refused leaves the stream
        // information cleared: no block sizes to step the granules by.
        const long blockSize = c.info->codec_setup ? vorbis_packet_blocksize(c.info.get(), &packet) : 0;
        // A size of 0 or less, for a packet libvorbis cannot size, leaves the count unchanged.
        if (blockSize > 0) {
            if (c.prev_block_size > 0)
                granule += (blockSize + c.prev_block_size) / 4;
            c.prev_block_size = static_cast<int>(blockSize);
        }
        if (wantFlush) {
            if (ogg_stream_flush(&output, &page))
                out.page(page);
        } else if (wantOutput) {
            if (ogg_stream_pageout(&output, &page))
                out.page(page);
        }
        wantFlush = wantOutput = false;
        // A packet that did not end its input page carries -1 and gets the computed position.
        if (packet.granulepos == -1) {
            packet.granulepos = granule;
        } else if (packet.granulepos >= granule) {
            // A stated position at or beyond the count is kept, and the page may end after it.
            wantOutput = true;
        } else {
            // A smaller stated position resets the count and forces the page to end after this
            // packet: computed 44100, stated 44000 gives 44000 and a flush.
            granule = packet.granulepos;
            wantFlush = true;
        }
        ogg_stream_packetin(&output, &packet);
    }

    // The last flushed page then carries the end-of-stream flag.
    output.e_o_s = 1;
    while (ogg_stream_flush(&output, &page))
        out.page(page);
    // Foreign pages still held go out after the last audio page.
    out.allGroups();
    // The chained stream's first page, kept back by fetchPacket, goes out before anything read
    // later.
    if (c.extra_page) {
        out.raw(pending.header, static_cast<std::size_t>(pending.header_len));
        out.raw(pending.body, static_cast<std::size_t>(pending.body_len));
    }

    // Whatever follows (streams chained after this one) page by page.
    for (;;) {
        int result;
        while ((result = ogg_sync_pageout(c.sync_state.get(), &page)) != 0) {
            // Bytes that form no page are dropped and only noted in last_error; the write still
            // returns 0 for them.
            if (result < 0) {
                c.setError("Corrupt or missing data, continuing...");
                continue;
            }
            out.raw(page.header, static_cast<std::size_t>(page.header_len));
            out.raw(page.body, static_cast<std::size_t>(page.body_len));
        }
        // Ends once a read brings no bytes and the sync state has no page left.
        if (c.readChunk() == 0)
            break;
    }
}

// Adapters that let vcedit_open take C streams for the input handle and for the output handle
// given to vcedit_write.
std::size_t freadAdapter(void *buffer, std::size_t size, std::size_t count, void *handle)
{
    return std::fread(buffer, size, count, static_cast<std::FILE *>(handle));
}

std::size_t fwriteAdapter(const void *buffer, std::size_t size, std::size_t count, void *handle)
{
    return std::fwrite(buffer, size, count, static_cast<std::FILE *>(handle));
}

} // namespace

// With nothrow, a failed allocation gives null instead of an exception.
vcedit_context *vcedit_create() { return new (std::nothrow) vcedit_context; }

int vcedit_open(vcedit_context *context, std::FILE *input)
{
    return vcedit_open_io(context, input, freadAdapter, fwriteAdapter);
}

// Resets first, which frees an earlier job's state but keeps its error. On failure the context is
// reset again; a failure without text leaves any earlier error text in place.
int vcedit_open_io(vcedit_context *context, void *inputHandle, vcedit_read_func read, vcedit_write_func write)
{
    vcedit_context &c = *context;
    vcedit_reset(context);
    c.read_fn = read;
    c.write_fn = write;
    c.input_handle = inputHandle;
    try {
        openStream(c);
        return 0;
    } catch (const openFailure &f) {
        if (f.text)
            c.setError(f.library.empty() ? std::string(f.text) : std::string(f.text) + " " + f.library);
    } catch (const std::bad_alloc &) {
        c.setError("Couldn't get enough memory for input buffering.");
    }
    vcedit_reset(context);
    return -1;
}

vorbis_comment *vcedit_get_comments(vcedit_context *context) { return context->comments.get(); }

int vcedit_write(vcedit_context *context, void *outputHandle)
{
    vcedit_context &c = *context;
    // Refused before an open, after a failed open (which resets the context) and after a previous
    // write, which emptied main_header.
    if (!c.stream_state || !c.sync_state || c.main_header.empty()) {
        c.setError("Error writing stream to output. Output stream may be corrupted or truncated.");
        return -1;
    }
    int result = 0;
    try {
        writeStream(c, outputHandle);
    } catch (const writeFailure &) {
        c.setError(writeErrorText);
        result = -1;
    } catch (const std::bad_alloc &) {
        c.setError("Couldn't get enough memory for input buffering.");
        result = -1;
    }
    // Swapping with empty vectors frees the header memory, and the empty main_header blocks
    // another write.
    std::vector<unsigned char>().swap(c.main_header);
    std::vector<unsigned char>().swap(c.setup_header);
    return result;
}

const char *vcedit_last_error(vcedit_context *context)
{
    return context->has_error ? context->last_error.c_str() : nullptr;
}

// Assigning a new context destroys the old holders, whose deleters clear the library state; the
// error fields are saved around the assignment.
void vcedit_reset(vcedit_context *context)
{
    vcedit_context &c = *context;
    const bool hadError = c.has_error;
    std::string error = std::move(c.last_error);
    c = vcedit_context();
    c.has_error = hadError;
    c.last_error = std::move(error);
}

void vcedit_release(vcedit_context *context)
{
    if (!context)
        return;
    vcedit_reset(context);
    delete context;
}
