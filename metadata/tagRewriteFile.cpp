/*
 * Wraps a numbered temporary file for a tag rewrite. It removes the file on destruction unless
 * install succeeded, and turns fileReplaceError failures into std::runtime_error prefixed with the
 * caller's operation name.
 */
#include "metadata/tagRewriteFile.h"

#include "foundation/fileUtils.h"

#include <stdexcept>

namespace {

numberedFile create(const std::string &who, const std::string &prefix, const std::string &openText)
{
    try {
        return createNumberedFile(prefix);
    } catch (const fileReplaceError &e) {
        throw std::runtime_error(who + openText + prefix + ": " + e.what());
    }
}

} // namespace

tagRewriteFile::tagRewriteFile(const std::string &who, const std::string &prefix, const std::string &openText)
    : m_who(who), m_file(create(who, prefix, openText))
{
}

tagRewriteFile::~tagRewriteFile()
{
    // m_installed is set only after installTemporaryFile returns, so a failed install still leads
    // here. The stream is closed before the path is removed.
    if (!m_installed) {
        m_file.file.reset();
        removeFile(uniString::utf8(m_file.path));
    }
}

void tagRewriteFile::install(const std::string &target)
{
    try {
        installTemporaryFile(m_file.path, m_file.file, target);
        m_installed = true;
    } catch (const fileReplaceError &e) {
        throw std::runtime_error(m_who + " I/O error writing file " + m_file.path + ": " + e.what());
    }
}
