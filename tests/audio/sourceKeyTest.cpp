// Source keys: equality and the order that indexes the manager's maps; timed
// metadata records and the encoder stamp their copies carry.

#include "audio/metadataRecord.h"
#include "audio/sourceKey.h"
#include "metadata/metaValue.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace {

TEST(SourceKey, DefaultIsNoneAndEqualityNeedsTypeAndName) {
    EXPECT_EQ(sourceKey(), sourceKey::none());
    EXPECT_EQ(sourceKey().type, sourceType::none);
    EXPECT_TRUE(sourceKey().name.empty());
    EXPECT_EQ(sourceKey::dj("anna"), sourceKey::dj("anna"));
    EXPECT_NE(sourceKey::dj("anna"), sourceKey::dj("Anna"));
    EXPECT_NE(sourceKey::dj(""), sourceKey::playlist());
    EXPECT_NE(sourceKey::capture(), sourceKey::relay());
}

TEST(SourceKey, OrderIsTypeThenUnsignedBytesOfName) {
    // Strictly ascending: every key is smaller than every key after it and
    // never smaller than itself or any key before it.
    const std::vector<sourceKey> ascending = {
        sourceKey::playlist(),
        sourceKey::dj(""),
        sourceKey::dj("Zed"),    // upper case sorts before lower case
        sourceKey::dj("anna"),
        sourceKey::dj("annabel"),  // a prefix comes first
        sourceKey::dj("bob"),
        sourceKey::dj("\xc3\xa9mile"),  // bytes above 0x7F sort after ASCII
        sourceKey::capture(),
        sourceKey::relay(),
        sourceKey::none(),
    };
    for (size_t i = 0; i < ascending.size(); ++i)
        for (size_t j = 0; j < ascending.size(); ++j)
            EXPECT_EQ(ascending[i] < ascending[j], i < j) << "keys " << i << " and " << j;
}

TEST(SourceKey, IndexesAnOrderedMap) {
    std::map<sourceKey, int> bySource;
    bySource[sourceKey::none()] = 4;
    bySource[sourceKey::dj("b")] = 2;
    bySource[sourceKey::playlist()] = 0;
    bySource[sourceKey::dj("a")] = 1;
    bySource[sourceKey::dj("a")] = 10;
    ASSERT_EQ(bySource.size(), 4u);
    std::vector<int> order;
    for (const auto &entry : bySource)
        order.push_back(entry.second);
    EXPECT_EQ(order, (std::vector<int>{0, 10, 2, 4}));
}

std::unique_ptr<metadata::metaValue_base> text(const char *value) {
    return std::make_unique<metadata::metaValue<ID3V2::textList>>(ID3V2::fieldList{value});
}

TEST(MetadataRecord, DefaultIsEmptyAndUnscheduled) {
    const metadataRecord r;
    EXPECT_TRUE(r.name.empty());
    EXPECT_TRUE(r.rawXml.empty());
    EXPECT_TRUE(r.lookAheadXml.empty());
    EXPECT_TRUE(r.metadata.empty());
    EXPECT_EQ(r.sendTime, 0);
    EXPECT_FALSE(r.isTitle());
    EXPECT_FALSE(r.is3901);
    EXPECT_FALSE(r.is3902);
}

TEST(MetadataRecord, ConstructorStampsItsCopyAndLeavesTheSourceAlone) {
    metadata tags;
    tags.insert("TIT2", text("Intro"));
    // A send time past 2038 must survive unchanged.
    const int64_t later = int64_t(1) << 33;
    const metadataRecord r("/music/intro.flac", tags, later);
    EXPECT_EQ(r.name, "/music/intro.flac");
    EXPECT_EQ(r.sendTime, later);
    EXPECT_EQ(r.metadata.getText("TIT2"), "Intro");
    EXPECT_EQ(r.metadata.getText("TENC"), metadata::encoderStamp());
    EXPECT_FALSE(tags.exists("TENC"));
    EXPECT_TRUE(r.rawXml.empty());
    EXPECT_FALSE(r.isTitle());
}

TEST(MetadataRecord, CopiesCarryEveryFieldAndTheFlagIsSetThroughTheReference) {
    metadata tags;
    tags.insert("TENC", text("own encoder"));
    metadataRecord r("Live", tags, 1234);
    r.isTitle() = true;
    r.rawXml = "<metadata/>";
    r.lookAheadXml = "<extension/>";
    r.is3902 = true;

    metadataRecord assigned;
    assigned = r;
    const metadataRecord copied(r);
    for (const metadataRecord *c : std::vector<const metadataRecord *>{&assigned, &copied}) {
        EXPECT_EQ(c->name, "Live");
        EXPECT_TRUE(c->isTitle());
        EXPECT_EQ(c->rawXml, "<metadata/>");
        EXPECT_EQ(c->lookAheadXml, "<extension/>");
        EXPECT_TRUE(c->is3902);
        EXPECT_FALSE(c->is3901);
        EXPECT_EQ(c->sendTime, 1234);
        // An existing stamp is kept, not replaced.
        EXPECT_EQ(c->metadata.getText("TENC"), "own encoder");
        EXPECT_EQ(c->metadata.size(), 1u);
    }
}

} // namespace
