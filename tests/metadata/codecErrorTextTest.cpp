// The codec libraries' texts for their codes: libFLAC's names of its
// statuses and states, with values past the library's table named by number.

#include <gtest/gtest.h>

#include "metadata/codecErrorText.h"

TEST(CodecErrorText, FlacStatusesAndStatesByTheLibrarysNames)
{
    EXPECT_EQ(flacErrorText(FLAC__STREAM_DECODER_INIT_STATUS_ERROR_OPENING_FILE),
              "FLAC__STREAM_DECODER_INIT_STATUS_ERROR_OPENING_FILE");
    EXPECT_EQ(flacErrorText(FLAC__STREAM_DECODER_ABORTED), "FLAC__STREAM_DECODER_ABORTED");
    EXPECT_EQ(flacErrorText(FLAC__STREAM_DECODER_UNINITIALIZED), "FLAC__STREAM_DECODER_UNINITIALIZED");
    EXPECT_EQ(flacErrorText(FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC),
              "FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC");
    EXPECT_EQ(flacErrorText(FLAC__METADATA_CHAIN_STATUS_NOT_A_FLAC_FILE),
              "FLAC__METADATA_CHAIN_STATUS_NOT_A_FLAC_FILE");
    EXPECT_EQ(flacErrorText(FLAC__METADATA_CHAIN_STATUS_WRONG_WRITE_CALL),
              "FLAC__METADATA_CHAIN_STATUS_WRONG_WRITE_CALL");
    // A value the library never names must not read past its table.
    EXPECT_EQ(flacErrorText(static_cast<FLAC__StreamDecoderState>(99)), "libFLAC code 99");
    EXPECT_EQ(flacErrorText(static_cast<FLAC__StreamDecoderErrorStatus>(-1)), "libFLAC code -1");
}
