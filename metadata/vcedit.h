#pragma once
// The Ogg comment editor: replaces the comment header of the Vorbis stream in
// an Ogg file by copying the whole file. It reads the three Vorbis header
// packets, lets the caller change the comment list, then writes a file with
// the same identification and setup headers, a rebuilt comment header, every
// audio packet re-paged with its granule position, and every page of other
// logical streams carried over in its order; streams chained after the
// Vorbis stream are copied page by page.
//
// A procedural module over libogg and libvorbis: a context per editing job,
// used by one thread. Input and output go through C-stream style functions
// (buffer, element size 1, count, handle), so the reading can be driven from
// memory as well as from a file.

#include <cstddef>
#include <cstdio>

struct vorbis_comment;
struct vcedit_context;

typedef std::size_t (*vcedit_read_func)(void *buffer, std::size_t size, std::size_t count, void *handle);
typedef std::size_t (*vcedit_write_func)(const void *buffer, std::size_t size, std::size_t count, void *handle);

// A new, empty context; null when memory is short.
vcedit_context *vcedit_create();

// Opens the editor on an input: reads up to the end of the Vorbis headers.
// 0 on success; -1 on failure with the reason in vcedit_last_error (which
// may stay empty when the first page does not begin a stream).
int vcedit_open(vcedit_context *context, std::FILE *input);
int vcedit_open_io(vcedit_context *context, void *inputHandle, vcedit_read_func read, vcedit_write_func write);

// The comment list parsed from the comment header, to be changed between open
// and write; null before a successful open.
vorbis_comment *vcedit_get_comments(vcedit_context *context);

// Writes the edited stream to the output handle, reading the rest of the
// input through the open's read function (the input must stay open). One
// write per open. 0 on success, -1 when a write fell short.
int vcedit_write(vcedit_context *context, void *outputHandle);

// The last error text; null when there is none. It survives vcedit_reset.
const char *vcedit_last_error(vcedit_context *context);

// Frees everything the context holds and empties it, keeping the last error.
void vcedit_reset(vcedit_context *context);

// vcedit_reset and frees the context; nothing for null.
void vcedit_release(vcedit_context *context);
