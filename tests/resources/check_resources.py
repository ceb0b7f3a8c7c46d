#!/usr/bin/env python3
"""Checks the version resource and the icon group APP of kodrena.exe.

Reads the resource section of the PE file itself, so the check needs nothing
but Python. Where icoutils is installed, the icon group is also extracted with
wrestool and listed with icotool, as a second opinion from an independent
reader; with CI=true a missing icoutils is a failure instead of a skip.

Usage: check_resources.py path/to/kodrena.exe
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

RT_ICON, RT_GROUP_ICON, RT_VERSION = 3, 14, 16
VOS_NT_WINDOWS32, VFT_APP = 0x00040004, 1

EXPECTED_STRINGS = {
    "Comments": "ANSI (CP1250) \u2192 UTF-8 konverter",
    "CompanyName": "Kodrena developers",
    "FileDescription": "Kodrena - ANSI \u2192 UTF-8 konverter",
    "FileVersion": "0.3",
    "LegalCopyright": "\u00a9 2026 Kodrena developers",
    "OriginalFilename": "kodrena.exe",
    "ProductName": "Kodrena",
    "ProductVersion": "0.3",
}
# Icon size -> stored as PNG; every image has 32 bits per pixel.
EXPECTED_ICONS = {256: True, 128: False, 64: False, 48: False, 32: False, 16: False}

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def u16(data, offset):
    return struct.unpack_from("<H", data, offset)[0]


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def read_resources(image):
    """Returns {(type, name): data} of the first language of each resource;
    names are ints or upper-case strings, as the resource compiler stores them."""
    pe = u32(image, 0x3C)
    if image[:2] != b"MZ" or image[pe:pe + 4] != b"PE\0\0":
        sys.exit("not a PE file")
    sections, optional_size = u16(image, pe + 6), u16(image, pe + 20)
    optional = pe + 24
    directories = optional + (112 if u16(image, optional) == 0x20B else 96)
    resource_rva = u32(image, directories + 2 * 8)
    table = optional + optional_size
    for i in range(sections):
        size, rva, raw_size, raw = struct.unpack_from("<IIII", image, table + 40 * i + 8)
        if rva <= resource_rva < rva + max(size, raw_size):
            base, delta = raw + resource_rva - rva, rva - raw
            break
    else:
        sys.exit("no resource section")

    def entries(offset):
        named, ids = struct.unpack_from("<HH", image, base + offset + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", image, base + offset + 16 + 8 * i)
            if name & 0x80000000:
                at = base + (name & 0x7FFFFFFF)
                name = image[at + 2:at + 2 + 2 * u16(image, at)].decode("utf-16-le")
            yield name, target

    resources = {}
    for kind, names in entries(0):
        for name, languages in entries(names & 0x7FFFFFFF):
            _, leaf = next(entries(languages & 0x7FFFFFFF))
            data_rva, data_size = struct.unpack_from("<II", image, base + leaf)
            resources[(kind, name)] = image[data_rva - delta:data_rva - delta + data_size]
    return resources


def parse_version_node(data, offset=0):
    """One node of VS_VERSIONINFO: (key, wType, value bytes, children)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    if length < 6 or end > len(data):
        raise ValueError(f"version node at {offset} has length {length}")
    key_end = offset + 6
    while u16(data, key_end):
        key_end += 2
    key = data[offset + 6:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    # Text values count their length in UTF-16 units, binary ones in bytes.
    value = data[value_at:value_at + value_length * (2 if kind == 1 else 1)]
    children, child = [], (value_at + len(value) + 3) & ~3
    while child < end:
        children.append(parse_version_node(data, child))
        child = (child + u16(data, child) + 3) & ~3
    return key, kind, value, children


def check_version(data):
    key, _, fixed, children = parse_version_node(data)
    check(key == "VS_VERSION_INFO", f"version resource key is {key!r}")
    if not check(len(fixed) == 52, f"VS_FIXEDFILEINFO has {len(fixed)} bytes, not 52"):
        return
    (signature, _, file_ms, file_ls, product_ms, product_ls, _, flags, file_os,
     file_type, _, _, _) = struct.unpack("<13I", fixed)
    check(signature == 0xFEEF04BD, f"VS_FIXEDFILEINFO signature {signature:#x}")
    for what, ms, ls in ("file", file_ms, file_ls), ("product", product_ms, product_ls):
        dotted = f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
        check(dotted == "0.3.0.0", f"{what} version {dotted}, expected 0.3.0.0")
    check(flags == 0, f"file flags {flags:#x}, expected none")
    check(file_os == VOS_NT_WINDOWS32, f"file OS {file_os:#x}, not VOS_NT_WINDOWS32")
    check(file_type == VFT_APP, f"file type {file_type}, not VFT_APP")

    blocks = {key: children for key, _, _, children in children}
    check(set(blocks) == {"StringFileInfo", "VarFileInfo"}, f"version blocks {sorted(blocks)}")
    tables = {key: strings for key, _, _, strings in blocks.get("StringFileInfo", [])}
    check(list(tables) == ["040904B0"], f"string tables {list(tables)}, expected only 040904B0")
    strings = {}
    for key, kind, value, _ in tables.get("040904B0", []):
        text = value.decode("utf-16-le")
        check(kind == 1 and text.endswith("\0") and "\0" not in text[:-1],
              f"{key}: not one NUL-terminated text value")
        strings[key] = text.rstrip("\0")
    check(set(strings) == set(EXPECTED_STRINGS),
          f"string keys {sorted(strings)}, expected {sorted(EXPECTED_STRINGS)}")
    for key, expected in EXPECTED_STRINGS.items():
        if key in strings:
            check(strings[key] == expected, f"{key} is {strings[key]!r}, expected {expected!r}")
    translations = {key: value for key, _, value, _ in blocks.get("VarFileInfo", [])}
    check(translations.get("Translation") == struct.pack("<HH", 0x0409, 0x04B0),
          f"Translation is {translations.get('Translation')!r}, expected 0x0409, 0x04B0")


def check_icons(resources):
    group = resources.get((RT_GROUP_ICON, "APP"))
    if not check(group is not None, "no icon group named APP"):
        return
    reserved, kind, count = struct.unpack_from("<HHH", group)
    check((reserved, kind) == (0, 1), "icon group header is not that of an icon")
    seen = []
    for i in range(count):
        width, height, _, _, _, bits, size, image_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        width, height = width or 256, height or 256
        seen.append(width)
        image = resources.get((RT_ICON, image_id), b"")
        name = f"icon {width}x{height}"
        check(width == height, f"{name} is not square")
        check(bits == 32, f"{name}: group entry says {bits} bits per pixel")
        check(len(image) == size, f"{name}: image has {len(image)} bytes, group entry says {size}")
        if image[:8] == b"\x89PNG\r\n\x1a\n":
            png_width, png_height, depth, colour = struct.unpack_from(">IIBB", image, 16)
            check(EXPECTED_ICONS.get(width) is not False, f"{name} is stored as PNG, expected BMP")
            check(image[12:16] == b"IHDR" and (png_width, png_height) == (width, height),
                  f"{name}: PNG header says {png_width}x{png_height}")
            check((depth, colour) == (8, 6), f"{name}: PNG is not 8-bit RGBA (depth {depth}, colour type {colour})")
        elif len(image) >= 40:
            header, bmp_width, bmp_height, _, bmp_bits, compression = struct.unpack_from("<IiiHHI", image)
            check(EXPECTED_ICONS.get(width) is not True, f"{name} is stored as BMP, expected PNG")
            check(header == 40 and (bmp_width, bmp_height) == (width, 2 * height),
                  f"{name}: bitmap header {header} bytes, {bmp_width}x{bmp_height}")
            check((bmp_bits, compression) == (32, 0), f"{name}: bitmap has {bmp_bits} bits, compression {compression}")
            mask_stride = (width + 31) // 32 * 4
            check(len(image) == 40 + 4 * width * height + mask_stride * height,
                  f"{name}: {len(image)} bytes is not colour rows plus AND mask")
        else:
            check(False, f"{name}: image {image_id} missing or too short")
    check(sorted(seen, reverse=True) == sorted(EXPECTED_ICONS, reverse=True),
          f"icon sizes {seen}, expected {sorted(EXPECTED_ICONS, reverse=True)}")


def check_with_icoutils(exe):
    """icotool -l prints one line per image, e.g. "--icon --index=1 --width=16 ... --bit-depth=32"."""
    tools = [shutil.which("wrestool"), shutil.which("icotool")]
    if not all(tools):
        if os.environ.get("CI") == "true":
            check(False, "wrestool/icotool (icoutils) not found, and CI=true needs them")
        else:
            print("icoutils not found: the wrestool/icotool cross-check is skipped")
        return
    # icotool seeks in its input, so the extracted group goes through a file.
    with tempfile.TemporaryDirectory() as directory:
        ico = os.path.join(directory, "app.ico")
        extracted = subprocess.run([tools[0], "-x", "-t14", "-nAPP", "-o", ico, exe], capture_output=True)
        listed = subprocess.run([tools[1], "-l", ico], capture_output=True)
    if not check(extracted.returncode == 0 and listed.returncode == 0 and listed.stdout,
                 f"wrestool/icotool could not read the icon group: {extracted.stderr!r} {listed.stderr!r}"):
        return
    images = []
    for line in listed.stdout.decode().splitlines():
        fields = dict(f[2:].split("=", 1) for f in line.split() if "=" in f)
        images.append((int(fields["width"]), int(fields["height"]), int(fields["bit-depth"])))
    expected = sorted(((s, s, 32) for s in EXPECTED_ICONS), reverse=True)
    check(sorted(images, reverse=True) == expected, f"icotool lists {images}, expected {expected}")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as f:
        resources = read_resources(f.read())
    version = resources.get((RT_VERSION, 1))
    try:
        if check(version is not None, "no version resource with id 1"):
            check_version(version)
        check_icons(resources)
    except (ValueError, UnicodeDecodeError, struct.error) as error:
        check(False, f"damaged resource: {error}")
    check_with_icoutils(sys.argv[1])
    for message in failures:
        print("FAIL:", message)
    if failures:
        sys.exit(1)
    print("version resource and icon group APP are as expected")


if __name__ == "__main__":
    main()
