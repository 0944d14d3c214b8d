#include "sources/songList.h"

void songList::add(const std::string &path)
{
    if (!m_text) {
        m_text = std::make_shared<text>();
    } else if (m_text.use_count() > 1) {
        // Copies are handed to other threads: they keep the text they hold.
        m_text = std::make_shared<text>(*m_text);
    }
    m_text->bytes += path;
    m_text->ends.push_back(m_text->bytes.size());
}

void songList::shrinkToFit()
{
    if (m_text && m_text.use_count() == 1) {
        m_text->bytes.shrink_to_fit();
        m_text->ends.shrink_to_fit();
    }
}

uniString::utf8 songList::path(std::size_t i) const
{
    const std::size_t begin = i == 0 ? 0 : m_text->ends[i - 1];
    return uniString::utf8(m_text->bytes.data() + begin, m_text->ends[i] - begin);
}
