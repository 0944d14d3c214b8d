/*
 * Appends a replay-gain Vorbis comment to FLAC and Ogg Vorbis files. FLAC_addReplayGain reads the
 * metadata chain through C-stream callbacks. It adds the entry to the first comment block, or
 * inserts a new comment block after the last block. It then hands the stream to FLACwritechain.
 * That function writes in place when libFLAC reports that no temporary file is needed, and
 * otherwise writes the whole file into a tagRewriteFile and installs that file. OGG_addReplayGain
 * always goes through a tagRewriteFile, letting vcedit copy the stream with the extra tag. The
 * small owner types below free libFLAC objects on every throw path.
 */
#include "metadata/replayGainTags.h"

#include "foundation/fileUtils.h"
#include "metadata/codecErrorText.h"
#include "metadata/tagRewriteFile.h"
#include "metadata/vcedit.h"

#include <FLAC/metadata.h>
#include <vorbis/codec.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <sys/types.h>
#include <unistd.h>

namespace {

// The comment name that both writers add; the value is the caller's gain text, used unchanged.
const char gainKey[] = "REPLAYGAIN_TRACK_GAIN";

// libFLAC's I/O callbacks over a C stream.
size_t readCallback(void *ptr, size_t size, size_t count, FLAC__IOHandle handle)
{
    return std::fread(ptr, size, count, static_cast<std::FILE *>(handle));
}
size_t writeCallback(const void *ptr, size_t size, size_t count, FLAC__IOHandle handle)
{
    return std::fwrite(ptr, size, count, static_cast<std::FILE *>(handle));
}
int seekCallback(FLAC__IOHandle handle, FLAC__int64 offset, int whence)
{
    return fseeko(static_cast<std::FILE *>(handle), static_cast<off_t>(offset), whence);
}
FLAC__int64 tellCallback(FLAC__IOHandle handle) { return ftello(static_cast<std::FILE *>(handle)); }
int eofCallback(FLAC__IOHandle handle) { return std::feof(static_cast<std::FILE *>(handle)); }

// No close callback is given, so libFLAC leaves the stream open; the functions below close it
// themselves.
const FLAC__IOCallbacks fileCallbacks = {readCallback, writeCallback, seekCallback,
                                         tellCallback, eofCallback,   nullptr};

std::string chainStatus(FLAC__Metadata_Chain *chain)
{
    return flacErrorText(FLAC__metadata_chain_status(chain));
}

struct chainDeleter {
    void operator()(FLAC__Metadata_Chain *c) const { FLAC__metadata_chain_delete(c); }
};
struct iteratorDeleter {
    void operator()(FLAC__Metadata_Iterator *i) const { FLAC__metadata_iterator_delete(i); }
};
struct blockDeleter {
    void operator()(FLAC__StreamMetadata *b) const { FLAC__metadata_object_delete(b); }
};

// A libFLAC comment entry, freed unless handed over.
struct entryOwner {
    // Starts empty so that, if make fails before allocating, the destructor's free of a null
    // pointer does nothing.
    FLAC__StreamMetadata_VorbisComment_Entry entry{0, nullptr};
    ~entryOwner() { std::free(entry.entry); }
    bool make(const char *name, const std::string &value)
    {
        return FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, name, value.c_str());
    }
    // Called only after libFLAC has taken the entry (copy=false), so the destructor does not free
    // memory the block now owns.
    void handedOver() { entry = {0, nullptr}; }
};

} // namespace

void FLAC_addReplayGain(const uniString::utf8 &path, const std::string &gain)
{
    const std::string name = path.toStdString();
    // Opened for reading and writing because the chain may be written back in place through this
    // same stream.
    filePtr file = openAudioFile(path, fileAccess::readWrite, "FLAC_addReplayGain Could not open file");
    std::unique_ptr<FLAC__Metadata_Chain, chainDeleter> chain(FLAC__metadata_chain_new());
    if (!chain)
        throw std::runtime_error("FLAC_addReplayGain FLAC chain allocation failure for file " + name);
    if (!FLAC__metadata_chain_read_with_callbacks(chain.get(), file.get(), fileCallbacks))
        throw std::runtime_error("FLAC_addReplayGain read failed for file " + name + " " + chainStatus(chain.get()));
    std::unique_ptr<FLAC__Metadata_Iterator, iteratorDeleter> it(FLAC__metadata_iterator_new());
    if (!it)
        throw std::runtime_error("FLAC_addReplayGain FLAC iterator allocation failure for file " + name);
    FLAC__metadata_iterator_init(it.get(), chain.get());

    // Only the first VORBIS_COMMENT block gets the entry; the loop breaks there, leaving any later
    // comment blocks alone.
    bool added = false;
    do {
        FLAC__StreamMetadata *block = FLAC__metadata_iterator_get_block(it.get());
        if (block->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
            entryOwner entry;
            if (!entry.make(gainKey, gain))
                throw std::runtime_error("FLAC_addReplayGain Could not create replay gain entry for file " + name);
            // With copy=false libFLAC takes the entry's buffer only on success; on failure it
            // still belongs to entryOwner and is freed during unwinding.
            if (!FLAC__metadata_object_vorbiscomment_append_comment(block, entry.entry, false))
                throw std::runtime_error("FLAC_addReplayGain Could not create replay gain entry for file " + name);
            entry.handedOver();
            added = true;
            break;
        }
    } while (FLAC__metadata_iterator_next(it.get()));

    // The do-while ran until next returned false, so the iterator now rests on the last block and
    // the new block becomes the last one.
    if (!added) {
        std::unique_ptr<FLAC__StreamMetadata, blockDeleter> block(
            FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT));
        if (!block)
            throw std::runtime_error("FLAC_addReplayGain Could not create new metadata block");
        entryOwner vendor;
        // The vendor string is built with the same name/value helper, so it reads "vendor="
        // followed by the value.
        if (!vendor.make("vendor", "orvid") ||
            !FLAC__metadata_object_vorbiscomment_set_vendor_string(block.get(), vendor.entry, false))
            throw std::runtime_error("FLAC_addReplayGain Could not create vendor string entry");
        vendor.handedOver();
        entryOwner entry;
        if (!entry.make(gainKey, gain) ||
            !FLAC__metadata_object_vorbiscomment_append_comment(block.get(), entry.entry, false))
            throw std::runtime_error("FLAC_addReplayGain Could not create replay gain entry");
        entry.handedOver();
        if (!FLAC__metadata_iterator_insert_block_after(it.get(), block.get()))
            throw std::runtime_error("FLAC_addReplayGain Could not insert new block");
        // Once the insert succeeds the chain owns the block; releasing it stops the deleter from
        // freeing it a second time.
        static_cast<void>(block.release());  // the chain owns it now
    }

    // Ownership becomes manual here because FLACwritechain may close the stream and null the
    // pointer; each path below closes it at most once.
    std::FILE *stream = file.release();
    try {
        FLACwritechain(path, stream, chain.get());
    } catch (...) {
        if (stream)
            std::fclose(stream);
        throw;
    }
    // The close result is checked because buffered in-place writes may only report failure when
    // the stream is closed.
    if (stream && std::fclose(stream) != 0)
        throw std::runtime_error("FLAC_addReplayGain write failed for file " + name);
}

// With use_padding true, libFLAC may shrink or grow padding; the check returns false when the new
// metadata still fits in front of the audio.
void FLACwritechain(const uniString::utf8 &path, std::FILE *&file, FLAC__Metadata_Chain *chain)
{
    static const std::string who = "FLACwritechain";
    const std::string name = path.toStdString();
    if (!FLAC__metadata_chain_check_if_tempfile_needed(chain, true)) {
        if (!FLAC__metadata_chain_write_with_callbacks(chain, true, file, fileCallbacks))
            throw std::runtime_error(who + " write failed for file " + name + " " + chainStatus(chain));
        if (!flushToDisk(file))
            throw std::runtime_error(who + " write failed for file " + name);
        return;
    }
    tagRewriteFile temporary(who, name + "_flac_tmp_", " Could not open temporary file ");
    if (!FLAC__metadata_chain_write_with_callbacks_and_tempfile(chain, true, file, fileCallbacks, temporary.file(),
                                                                fileCallbacks))
        throw std::runtime_error(who + " write with temp file failed inFile=" + name + " tmpFile=" + temporary.path() +
                                 " " + chainStatus(chain));
    // The original stream is closed before install renames over the file; nulling it tells the
    // caller not to close it again.
    std::fclose(file);
    file = nullptr;
    temporary.install(name);
}

void OGG_addReplayGain(const uniString::utf8 &path, const std::string &gain)
{
    static const std::string who = "OGG_addReplayGain";
    const std::string name = path.toStdString();
    filePtr in = openAudioFile(path, fileAccess::read, who + " Could not open file");
    // Created before any editing, so a throw at any later step leaves the destructor to remove the
    // partial copy.
    tagRewriteFile temporary(who, name + "_orv_tmp_", " Could not open file ");

    struct editorRelease {
        void operator()(vcedit_context *c) const { vcedit_release(c); }
    };
    std::unique_ptr<vcedit_context, editorRelease> editor(vcedit_create());
    if (!editor)
        throw std::runtime_error(who + " vcedit_open() ");
    if (vcedit_open(editor.get(), in.get()) < 0) {
        const char *text = vcedit_last_error(editor.get());
        throw std::runtime_error(who + " vcedit_open() " + (text ? text : ""));
    }
    vorbis_comment *comments = vcedit_get_comments(editor.get());
    if (!comments)
        throw std::runtime_error(who + " No Vorbis comments found");
    // vorbis_comment_add_tag appends, so an earlier gain tag stays next to the new one.
    vorbis_comment_add_tag(comments, gainKey, gain.c_str());
    if (vcedit_write(editor.get(), temporary.file()) < 0) {
        const char *text = vcedit_last_error(editor.get());
        throw std::runtime_error(who + " vcedit_write() " + (text ? text : ""));
    }
    // The editor and the input stream are released before the rename, so nothing still reads the
    // file being replaced.
    editor.reset();
    in.reset();
    temporary.install(name);
}
