// The folder's module data as mzML content: which chromatogram each signal becomes, in which unit,
// and the absorption spectra of a detector.
#include <gtest/gtest.h>

#include "mzml/devices.hpp"

namespace {

// The recorded unit selects the quantity and the factor. QuatPump1 gives a pressure for bar and a
// flow for mL/min, and a known device with an unlisted unit, such as DAD1 with V, gives no
// chromatogram at all.
TEST(SignalChromatogram, TypeArrayAndUnitByTheRecordedUnit) {
    struct Case {
        const char* device;
        const char* unit;
        const char* type;   // empty: no chromatogram type
        const char* array;
        const char* written_unit;
        double value;       // 2.5 as recorded, as written
    };
    // Every case feeds in 2.5: bar is scaled by 100000 to 250000 pascals, mL/min by 1000 to 2500
    // microlitres per minute, and mAU by 1/1000 to 0.0025. The degree sign and the C are separate
    // literals because C is a hex digit and would otherwise be read as part of the escape before
    // it.
    for (const Case& c : {
             Case{"QuatPump1", "bar", "MS:1003019", "MS:1000821", "UO:0000110", 250000.0},
             Case{"BinPump1", "MPa", "MS:1003019", "MS:1000821", "UO:0000110", 2500000.0},
             Case{"QuatPump1", "mL/min", "MS:1003020", "MS:1000820", "UO:0000271", 2500.0},
             Case{"QuatPump1", "nL/min", "MS:1003020", "MS:1000820", "UO:0000271", 0.0025},
             Case{"QuatPump1", "\xC2\xB5L/min", "MS:1003020", "MS:1000820", "UO:0000271", 2.5},
             Case{"TCC1", "\xC2\xB0" "C", "MS:1002715", "MS:1000822", "UO:0000027", 2.5},
             Case{"DAD1", "mAU", "MS:1000812", "MS:1000515", "UO:0000269", 0.0025},
             Case{"FID1", "intensity", "MS:1000810", "MS:1000515", "MS:1000131", 2.5},
             Case{"DAD1", "V", "", "", "", 0},
             Case{"QuatPump1", "%", "", "", "", 0},
             Case{"QuatPump1", "", "", "", "", 0},
         }) {
        SCOPED_TRACE(std::string(c.device) + " " + c.unit);
        auto chromatogram = mzml::signal_chromatogram(c.device, "Signal", c.unit, {0.0}, {2.5});
        // The conversion to string_view compares the characters; comparing the const char pointers
        // would test addresses instead.
        if (std::string_view(c.type).empty()) {
            EXPECT_FALSE(chromatogram);
            continue;
        }
        ASSERT_TRUE(chromatogram);
        EXPECT_EQ(chromatogram->id, std::string(c.device) + ": Signal");
        EXPECT_EQ(chromatogram->type.accession, c.type);
        EXPECT_EQ(chromatogram->array.accession, c.array);
        ASSERT_TRUE(chromatogram->unit);
        EXPECT_EQ(chromatogram->unit->accession, c.written_unit);
        EXPECT_EQ(chromatogram->values, std::vector<double>{c.value});
    }
}

TEST(AbsorptionSpectra, OnePerRowNumberedOnFromTheFirst) {
    // The values lie row by row, one row per time and one column per wavelength: the second row is
    // 3.0 and 4.0, which from mAU become 0.003 and 0.004. Numbering starts at the last argument,
    // 7, so the second spectrum is 8.
    const auto spectra = mzml::absorption_spectra("DAD1", "mAU", {1.0, 2.0}, {250.0, 252.0}, {1.0, 2.0, 3.0, 4.0}, 7);
    ASSERT_EQ(spectra.size(), 2u);
    EXPECT_EQ(spectra[1].id, "detector=DAD1 spectrum=8");
    EXPECT_EQ(spectra[1].time_sec, 2.0);
    EXPECT_EQ(spectra[1].values, (std::vector<double>{0.003, 0.004}));
    EXPECT_EQ(spectra[1].unit->accession, "UO:0000269");
    // A unit that is no absorbance keeps its values and has no unit term.
    const auto other = mzml::absorption_spectra("FLD1", "LU", {1.0}, {250.0}, {5.0}, 1);
    EXPECT_FALSE(other[0].unit);
    EXPECT_EQ(other[0].values, std::vector<double>{5.0});
}

TEST(UniqueIds, ARepeatedIdIsNumbered) {
    std::vector<mzml::DeviceChromatogram> cs(3);
    for (auto& c : cs) c.id = "TCC1: T";
    // Works on the vector in place. The first holder of an id keeps it, and later ones get a count
    // that starts at 2.
    mzml::unique_ids(cs);
    EXPECT_EQ(cs[0].id, "TCC1: T");
    EXPECT_EQ(cs[1].id, "TCC1: T (2)");
    EXPECT_EQ(cs[2].id, "TCC1: T (3)");
}

}  // namespace
