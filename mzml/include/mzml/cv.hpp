// Every controlled-vocabulary term the writer emits, with its official name. Terms of the PSI-MS
// vocabulary have accessions "MS:…", units of the Unit Ontology "UO:…"; the cvRef of a term is
// the part before the colon. Keeping them in one table lets one test check them all against the
// vocabularies.
#pragma once

#include <string_view>

namespace mzml::cv {

struct Term {
    std::string_view accession;
    std::string_view name;
};

// Spectrum description.
inline constexpr Term kMsLevel{"MS:1000511", "ms level"};
inline constexpr Term kMs1Spectrum{"MS:1000579", "MS1 spectrum"};
inline constexpr Term kMsnSpectrum{"MS:1000580", "MSn spectrum"};
inline constexpr Term kPositiveScan{"MS:1000130", "positive scan"};
inline constexpr Term kNegativeScan{"MS:1000129", "negative scan"};
inline constexpr Term kProfileSpectrum{"MS:1000128", "profile spectrum"};
inline constexpr Term kCentroidSpectrum{"MS:1000127", "centroid spectrum"};
inline constexpr Term kTotalIonCurrent{"MS:1000285", "total ion current"};
inline constexpr Term kBasePeakMz{"MS:1000504", "base peak m/z"};
inline constexpr Term kBasePeakIntensity{"MS:1000505", "base peak intensity"};
inline constexpr Term kLowestObservedMz{"MS:1000528", "lowest observed m/z"};
inline constexpr Term kHighestObservedMz{"MS:1000527", "highest observed m/z"};
inline constexpr Term kNoCombination{"MS:1000795", "no combination"};
inline constexpr Term kScanStartTime{"MS:1000016", "scan start time"};
inline constexpr Term kFilterString{"MS:1000512", "filter string"};
inline constexpr Term kIonInjectionTime{"MS:1000927", "ion injection time"};
inline constexpr Term kScanWindowLowerLimit{"MS:1000501", "scan window lower limit"};
inline constexpr Term kScanWindowUpperLimit{"MS:1000500", "scan window upper limit"};

// Precursors.
inline constexpr Term kIsolationTarget{"MS:1000827", "isolation window target m/z"};
inline constexpr Term kIsolationLowerOffset{"MS:1000828", "isolation window lower offset"};
inline constexpr Term kIsolationUpperOffset{"MS:1000829", "isolation window upper offset"};
inline constexpr Term kSelectedIonMz{"MS:1000744", "selected ion m/z"};
inline constexpr Term kChargeState{"MS:1000041", "charge state"};
inline constexpr Term kPeakIntensity{"MS:1000042", "peak intensity"};
inline constexpr Term kCollisionEnergy{"MS:1000045", "collision energy"};
inline constexpr Term kNormalizedCollisionEnergy{"MS:1000138", "normalized collision energy"};
inline constexpr Term kDissociationMethod{"MS:1000044", "dissociation method"};  // unspecified
inline constexpr Term kCid{"MS:1000133", "collision-induced dissociation"};
inline constexpr Term kBeamTypeCid{"MS:1000422", "beam-type collision-induced dissociation"};
inline constexpr Term kEtd{"MS:1000598", "electron transfer dissociation"};
inline constexpr Term kEcd{"MS:1000250", "electron capture dissociation"};
inline constexpr Term kIrmpd{"MS:1000262", "infrared multiphoton dissociation"};
inline constexpr Term kPhotodissociation{"MS:1000435", "photodissociation"};
inline constexpr Term kPqd{"MS:1000599", "pulsed q dissociation"};
inline constexpr Term kUvpd{"MS:1003246", "ultraviolet photodissociation"};
inline constexpr Term kSid{"MS:1000136", "surface-induced dissociation"};
inline constexpr Term kEthcd{"MS:1002631", "electron-transfer/higher-energy collision dissociation"};

// Binary arrays.
inline constexpr Term kMzArray{"MS:1000514", "m/z array"};
inline constexpr Term kIntensityArray{"MS:1000515", "intensity array"};
inline constexpr Term kTimeArray{"MS:1000595", "time array"};
inline constexpr Term kFloat64{"MS:1000523", "64-bit float"};
inline constexpr Term kFloat32{"MS:1000521", "32-bit float"};
inline constexpr Term kZlibCompression{"MS:1000574", "zlib compression"};
inline constexpr Term kNoCompression{"MS:1000576", "no compression"};
inline constexpr Term kNumpressLinear{"MS:1002312", "MS-Numpress linear prediction compression"};
inline constexpr Term kNumpressPic{"MS:1002313", "MS-Numpress positive integer compression"};
inline constexpr Term kNumpressSlof{"MS:1002314", "MS-Numpress short logged float compression"};
inline constexpr Term kNumpressLinearZlib{"MS:1002746", "MS-Numpress linear prediction compression followed by zlib compression"};
inline constexpr Term kNumpressPicZlib{"MS:1002747", "MS-Numpress positive integer compression followed by zlib compression"};
inline constexpr Term kNumpressSlofZlib{"MS:1002748", "MS-Numpress short logged float compression followed by zlib compression"};

// Run, instrument and provenance.
inline constexpr Term kSha1{"MS:1000569", "SHA-1"};
inline constexpr Term kCustomSoftware{"MS:1000799", "custom unreleased software tool"};
inline constexpr Term kConversionToMzml{"MS:1000544", "Conversion to mzML"};
inline constexpr Term kPeakPicking{"MS:1000035", "peak picking"};
inline constexpr Term kInstrumentModel{"MS:1000031", "instrument model"};  // unspecified
inline constexpr Term kInstrumentSerialNumber{"MS:1000529", "instrument serial number"};
inline constexpr Term kIonizationType{"MS:1000008", "ionization type"};  // unspecified
inline constexpr Term kMassAnalyzerType{"MS:1000443", "mass analyzer type"};  // unspecified
inline constexpr Term kDetectorType{"MS:1000026", "detector type"};  // unspecified
inline constexpr Term kQuadrupole{"MS:1000081", "quadrupole"};
inline constexpr Term kTimeOfFlight{"MS:1000084", "time-of-flight"};
inline constexpr Term kIonTrap{"MS:1000264", "ion trap"};
inline constexpr Term kFticr{"MS:1000079", "fourier transform ion cyclotron resonance"};
inline constexpr Term kMagneticSector{"MS:1000080", "magnetic sector"};

// Units.
inline constexpr Term kUnitMz{"MS:1000040", "m/z"};
inline constexpr Term kUnitDetectorCounts{"MS:1000131", "number of detector counts"};
inline constexpr Term kUnitCountsPerSecond{"MS:1000814", "counts per second"};  // ICP-MS traces
inline constexpr Term kUnitSecond{"UO:0000010", "second"};
inline constexpr Term kUnitMillisecond{"UO:0000028", "millisecond"};
inline constexpr Term kUnitElectronvolt{"UO:0000266", "electronvolt"};
inline constexpr Term kUnitPercent{"UO:0000187", "percent"};

// What the folder's modules record: their signals as chromatograms, a detector's spectra.
inline constexpr Term kIonCurrentChromatogram{"MS:1000810", "ion current chromatogram"};
inline constexpr Term kAbsorptionChromatogram{"MS:1000812", "absorption chromatogram"};
inline constexpr Term kPressureChromatogram{"MS:1003019", "pressure chromatogram"};
inline constexpr Term kFlowRateChromatogram{"MS:1003020", "flow rate chromatogram"};
inline constexpr Term kTemperatureChromatogram{"MS:1002715", "temperature chromatogram"};
inline constexpr Term kAbsorptionSpectrum{"MS:1000806", "absorption spectrum"};
// Run attributes: the separation before the mass spectrometer.
inline constexpr Term kGasChromatographySeparation{"MS:1002272", "gas chromatography separation"};
inline constexpr Term kLiquidChromatographySeparation{"MS:1002271", "liquid chromatography separation"};
inline constexpr Term kCapillaryElectrophoresis{"MS:1003787", "capillary electrophoresis"};
inline constexpr Term kLowestObservedWavelength{"MS:1000619", "lowest observed wavelength"};
inline constexpr Term kHighestObservedWavelength{"MS:1000618", "highest observed wavelength"};
inline constexpr Term kWavelengthArray{"MS:1000617", "wavelength array"};
inline constexpr Term kPressureArray{"MS:1000821", "pressure array"};
inline constexpr Term kFlowRateArray{"MS:1000820", "flow rate array"};
inline constexpr Term kTemperatureArray{"MS:1000822", "temperature array"};
inline constexpr Term kUnitNanometer{"UO:0000018", "nanometer"};
inline constexpr Term kUnitAbsorbance{"UO:0000269", "absorbance unit"};
inline constexpr Term kUnitPascal{"UO:0000110", "pascal"};
inline constexpr Term kUnitMicrolitersPerMinute{"UO:0000271", "microliters per minute"};
inline constexpr Term kUnitDegreeCelsius{"UO:0000027", "degree Celsius"};
inline constexpr Term kUnitKelvin{"UO:0000012", "kelvin"};

}  // namespace mzml::cv
