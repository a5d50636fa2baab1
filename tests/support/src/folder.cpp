#include "tarnwick_fixture/folder.hpp"

namespace tarnwick_fixture {
namespace {

void place(std::optional<ParamsSpec>& params, const std::optional<Bytes>& profile,
           const std::optional<Bytes>& centroid, std::uint64_t profile_offset,
           std::uint64_t centroid_offset) {
    if (!params) return;
    if (params->format_id == 1 && profile) {
        params->offset = profile_offset;
        params->byte_count = static_cast<std::uint32_t>(profile->size());
    } else if ((params->format_id == 2 || params->format_id == 3) && centroid) {
        params->offset = centroid_offset;
        params->byte_count = static_cast<std::uint32_t>(centroid->size());
    }
}

}  // namespace

void write_folder(const std::filesystem::path& dir, const FolderSpec& spec) {
    const auto acq = dir / "AcqData";
    std::filesystem::create_directories(acq);
    Bytes profile_file;
    Bytes peak_file;
    std::vector<ScanSpec> scans;
    scans.reserve(spec.scans.size());
    for (const FolderScan& fs : spec.scans) {
        ScanSpec scan = fs.scan;
        const std::uint64_t profile_offset = profile_file.size();
        const std::uint64_t centroid_offset = peak_file.size();
        if (fs.profile_block)
            profile_file.insert(profile_file.end(), fs.profile_block->begin(), fs.profile_block->end());
        if (fs.centroid_block)
            peak_file.insert(peak_file.end(), fs.centroid_block->begin(), fs.centroid_block->end());
        if (!fs.keep_params) {
            place(scan.first_block, fs.profile_block, fs.centroid_block, profile_offset, centroid_offset);
            place(scan.second_block, fs.profile_block, fs.centroid_block, profile_offset, centroid_offset);
        }
        scans.push_back(std::move(scan));
    }
    if (spec.msscan_override)
        write_file(acq / "MSScan.bin", *spec.msscan_override);
    else if (spec.write_msscan)
        write_file(acq / "MSScan.bin", msscan_bytes(spec.stride, scans, spec.global_header_size));
    if (spec.write_profile_file) write_file(acq / "MSProfile.bin", profile_file);
    if (spec.write_peak_file) write_file(acq / "MSPeak.bin", peak_file);
    if (spec.mass_cal_bin) write_file(acq / "MSMassCal.bin", *spec.mass_cal_bin);
    if (spec.default_mass_cal_xml) write_file(acq / "DefaultMassCal.xml", *spec.default_mass_cal_xml);
    if (spec.devices_xml) write_file(acq / "Devices.xml", *spec.devices_xml);
    if (spec.contents_xml) write_file(acq / "Contents.xml", *spec.contents_xml);
    if (spec.msscan_xsd) write_file(acq / "MSScan.xsd", *spec.msscan_xsd);
    if (spec.msts_xml) write_file(acq / "MSTS.xml", *spec.msts_xml);
    for (const auto& [name, bytes] : spec.extra_files) write_file(acq / name, bytes);
}

}  // namespace tarnwick_fixture
