"""Opens an Agilent MassHunter acquisition folder and prints what it holds.

usage: python examples/demo.py path/to/run.d
"""

import sys

import tarnwick


def fmt(value, spec):
    return "-" if value is None else format(value, spec)


def main(path):
    reader = tarnwick.RawReader(path)
    print(f"{reader!r}")
    print(f"scans: {reader.scan_count}")

    info = reader.run_info()
    print("run:")
    print(f"  source file   {info['source_file_name']}")
    print(f"  format        {info['source_file_format']['name']} ({info['source_file_format']['accession']})")
    print(f"  instrument    {info['instrument']['name']} ({info['instrument']['accession']})")
    print(f"  acquired      {info['start_timestamp'] or '-'}")
    print(f"  software      {info['software_name']} {info['software_version']}")
    for key, value in info["extra"].items():
        print(f"  {key:<30}{value}")

    device = reader.device_info()
    print("device:", "none recorded" if device is None else f"{device['name']} ({device['model']})")

    print()
    print(f"{'scan id':>10} {'RT (s)':>9} {'MS':>3} {'mode':<9} {'points':>8} {'base peak m/z':>14} {'intensity':>12}")
    for i in range(reader.scan_count):
        s = reader.read_spectrum(i)
        print(
            f"{s.scan_number:>10} {s.retention_time_sec:>9.3f} {s.ms_level:>3} {s.scan_mode or '-':<9} "
            f"{len(s):>8} {fmt(s.base_peak_mz, '.4f'):>14} {fmt(s.base_peak_intensity, '.0f'):>12}"
        )

    for chromatogram in reader.read_chromatograms():
        points = len(chromatogram["time_sec"])
        print(f"chromatogram {chromatogram['id']}: {points} points, "
              f"max {max(chromatogram['intensity'], default=0):.0f}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    main(sys.argv[1])
