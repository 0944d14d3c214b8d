/*
 * Maps ID3v2 frame IDs to empty prototype values. New values are built by asking the matching
 * prototype to create one from a field list, with a text list for IDs that have no row.
 */
#include "metadata/frameValueTable.h"

#include "metadata/metaValue.h"

namespace {

template <class T>
void addPrototype(frameValueMap &table, const char *frameId) {
    // emplace leaves an existing row in place, so a repeated ID would keep its first prototype.
    table.emplace(frameId, std::make_unique<const metadata::metaValue<T>>());
}

frameValueMap buildTable() {
    frameValueMap table;
    addPrototype<ID3V2::genreList>(table, "TCON");
    addPrototype<ID3V2::comment_t>(table, "COMM");
    addPrototype<ID3V2::userUrl_t>(table, "WXXX");
    addPrototype<ID3V2::userText_t>(table, "TXXX");
    addPrototype<ID3V2::popularimeter_t>(table, "POPM");
    addPrototype<ID3V2::unsyncLyrics_t>(table, "USLT");
    addPrototype<ID3V2::picture_t>(table, "APIC");
    addPrototype<ID3V2::mcdi_t>(table, "MCDI");
    addPrototype<ID3V2::ufid_t>(table, "UFID");
    addPrototype<ID3V2::part_t>(table, "TRCK");
    addPrototype<ID3V2::part_t>(table, "TPOS");
    addPrototype<ID3V2::geob_t>(table, "GEOB");
    addPrototype<ID3V2::priv_t>(table, "PRIV");
    addPrototype<ID3V2::timestamp_t>(table, "TDRC");
    addPrototype<ID3V2::timestamp_t>(table, "TDOR");
    return table;
}

} // namespace

const frameValueMap &frameValueTable() {
    // Built on first use, which C++ makes thread-safe; a function-local
    // table also serves callers from other static initialisers.
    static const frameValueMap instance = buildTable();
    return instance;
}

std::unique_ptr<metadata::metaValue_base> makeFrameValue(const std::string &frameId,
                                                         const ID3V2::fieldList &fields) {
    const frameValueMap &prototypes = frameValueTable();
    const auto found = prototypes.find(frameId);
    // Lookup is by exact ID. For example, "TIT2" has no row and becomes a text list, while "TRCK"
    // and "TPOS" share the part type.
    if (found != prototypes.end())
        return found->second->create(fields);
    return std::make_unique<metadata::metaValue<ID3V2::textList>>(fields);
}
