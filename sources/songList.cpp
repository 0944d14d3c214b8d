#include "sources/songList.h"

#include <algorithm>
#include <numeric>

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

std::string_view songList::view(std::size_t i) const
{
    const std::size_t begin = i == 0 ? 0 : m_text->ends[i - 1];
    return std::string_view(m_text->bytes.data() + begin, m_text->ends[i] - begin);
}

songList songList::filesNotIn(const songList &other) const
{
    songList fresh;
    if (empty() || m_text == other.m_text) {
        return fresh;
    }
    std::vector<uint32_t> order(other.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&other](uint32_t a, uint32_t b) { return other.view(a) < other.view(b); });
    for (std::size_t i = 0; i < size(); ++i) {
        const std::string_view entry = view(i);
        if (entry.compare(0, 2, "#!") == 0) {
            continue;
        }
        const auto at = std::lower_bound(order.begin(), order.end(), entry,
                                         [&other](uint32_t a, std::string_view b) { return other.view(a) < b; });
        if (at == order.end() || other.view(*at) != entry) {
            fresh.add(std::string(entry));
        }
    }
    fresh.shrinkToFit();
    return fresh;
}
