#!/usr/bin/env python3
"""Writes the hand-made inputs of this folder (the files that fuzzing found
are kept as found). Run once by hand when a case is added:
  make-regressions.py TEMPLATE.exe APP.msi OUTPUT_DIR
TEMPLATE gives a real version record and manifest, APP a real package."""
import os
import struct
import subprocess
import sys


def resources_of(image):
    """(type, name, language) -> bytes of a well-formed image's resources."""
    lfanew = struct.unpack_from('<I', image, 0x3C)[0]
    count, optional_size = struct.unpack_from('<H12xH', image, lfanew + 6)
    optional = lfanew + 24
    rva = struct.unpack_from('<I', image, optional + 112 + 8 * 2)[0]
    sections = []
    for i in range(count):
        at = optional + optional_size + 40 * i
        vsize, va, rawsize, raw = struct.unpack_from('<IIII', image, at + 8)
        sections.append((va, max(vsize, rawsize), raw))
    def offset(address):
        for va, size, raw in sections:
            if va <= address < va + size:
                return raw + address - va
    base = offset(rva)
    def table(at):
        named, ids = struct.unpack_from('<HH', image, base + at + 12)
        for i in range(named + ids):
            yield struct.unpack_from('<II', image, base + at + 16 + 8 * i)
    found = {}
    for t, t_at in table(0):
        for n, n_at in table(t_at & 0x7FFFFFFF):
            for l, d_at in table(n_at & 0x7FFFFFFF):
                data_rva, size = struct.unpack_from('<II', image, base + d_at)
                found[(t, n, l)] = image[offset(data_rva):offset(data_rva) + size]
    return found


def resource_section(rva, resources):
    """A well-formed resource section at `rva` for [(type, name, language, bytes)]."""
    tree = {}
    for t, n, l, data in resources:
        tree.setdefault(t, {}).setdefault(n, {})[l] = data
    tables = bytearray()
    def table_size(entries):
        return 16 + 8 * entries
    # Lay out: root, type tables, name tables, data entries, data.
    layout = [('root', None, len(tree))]
    for t in sorted(tree):
        layout.append(('type', t, len(tree[t])))
    for t in sorted(tree):
        for n in sorted(tree[t]):
            layout.append(('name', (t, n), len(tree[t][n])))
    at = 0
    where = {}
    for kind, key, entries in layout:
        where[(kind, key)] = at
        at += table_size(entries)
    leaves = [(t, n, l) for t in sorted(tree) for n in sorted(tree[t]) for l in sorted(tree[t][n])]
    data_entries = at
    at += 16 * len(leaves)
    data_at = {}
    for leaf in leaves:
        at = (at + 7) & ~7
        data_at[leaf] = at
        at += len(tree[leaf[0]][leaf[1]][leaf[2]])
    out = bytearray(at)
    def put_table(offset, entries):
        struct.pack_into('<IIHHHH', out, offset, 0, 0, 0, 0, 0, len(entries))
        for i, (ident, target) in enumerate(entries):
            struct.pack_into('<II', out, offset + 16 + 8 * i, ident, target)
    put_table(0, [(t, 0x80000000 | where[('type', t)]) for t in sorted(tree)])
    for t in sorted(tree):
        put_table(where[('type', t)], [(n, 0x80000000 | where[('name', (t, n))]) for n in sorted(tree[t])])
    for t in sorted(tree):
        for n in sorted(tree[t]):
            put_table(where[('name', (t, n))],
                      [(l, data_entries + 16 * leaves.index((t, n, l))) for l in sorted(tree[t][n])])
    for i, leaf in enumerate(leaves):
        data = tree[leaf[0]][leaf[1]][leaf[2]]
        struct.pack_into('<IIII', out, data_entries + 16 * i, rva + data_at[leaf], len(data), 0, 0)
        out[data_at[leaf]:data_at[leaf] + len(data)] = data
    return bytes(out)


def image(sections, machine=0x8664, magic=0x20B, characteristics=0x0022, subsystem=1,
          section_alignment=0x1000, file_alignment=0x1000, size_of_headers=0x1000, directories=None):
    """A PE image: sections are (name, rva, bytes, characteristics), laid out
    one after another in the file from size_of_headers on. Its subsystem is
    the native one by default, which CreateProcess does not start: each file
    here is refused as an installer too, not only as a launcher or template."""
    directories = directories or {}
    optional_size = (112 if magic == 0x20B else 96) + 8 * 16
    lfanew = 0x40
    headers = bytearray(max(size_of_headers, 0x400) if size_of_headers < 0x10000 else 0x400)
    headers[0:2] = b'MZ'
    struct.pack_into('<I', headers, 0x3C, lfanew)
    headers[lfanew:lfanew + 4] = b'PE\0\0'
    struct.pack_into('<HHIIIHH', headers, lfanew + 4, machine, len(sections), 0, 0, 0, optional_size, characteristics)
    optional = lfanew + 24
    struct.pack_into('<H', headers, optional, magic)
    raw = (max(size_of_headers, len(headers)) if size_of_headers < 0x10000 else len(headers))
    body = bytearray()
    table = optional + optional_size
    end_of_image = 0x1000
    for i, (name, rva, data, flags) in enumerate(sections):
        size = (len(data) + file_alignment - 1) // file_alignment * file_alignment if file_alignment else len(data)
        struct.pack_into('<8sIIIIIIHHI', headers, table + 40 * i, name, len(data), rva, size, raw + len(body),
                         0, 0, 0, 0, flags)
        body += data + bytes(size - len(data))
        end_of_image = max(end_of_image, rva + len(data))
    struct.pack_into('<II', headers, optional + 32, section_alignment, file_alignment)
    struct.pack_into('<I', headers, optional + 56, (end_of_image + 0xFFF) & ~0xFFF)
    struct.pack_into('<I', headers, optional + 60, size_of_headers)
    struct.pack_into('<H', headers, optional + 68, subsystem)
    count_at = optional + (108 if magic == 0x20B else 92)
    struct.pack_into('<I', headers, count_at, 16)
    for index, (rva, size) in directories.items():
        struct.pack_into('<II', headers, count_at + 4 + 8 * index, rva, size)
    headers = headers + bytes(raw - len(headers))
    return bytes(headers) + bytes(body)


def main():
    template, package, out = sys.argv[1:4]
    own = resources_of(open(template, 'rb').read())
    version = own[(16, 1, 0x409)]
    manifest = own[(24, 1, 0x409)]
    code = (b'.text\0\0\0', 0x1000, b'\xC3' * 16, 0x60000020)
    def write(name, data):
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)

    # A 1 KiB file whose headers claim 4 GiB: allocated before the check.
    write('headers-claim-4-gib.exe', image([], size_of_headers=0xFFFFFF00)[:1024])

    # A template of the resources a launcher needs and relocations after
    # them, with a section alignment of 0: a division by zero.
    rsrc = resource_section(0x2000, [(16, 1, 0x409, version), (24, 1, 0x409, manifest)])
    reloc = (b'.reloc\0\0', 0x3000 + len(rsrc) // 0x1000 * 0x1000, bytes(12), 0x42000040)
    write('section-alignment-zero.exe',
          image([code, (b'.rsrc\0\0\0', 0x2000, rsrc, 0x40000040), reloc], section_alignment=0,
                directories={2: (0x2000, len(rsrc)), 5: (reloc[1], 12)}))

    # A version record nested 8190 blocks deep (each 8 bytes: length, value
    # length, type, an empty key), in a launcher's resources.
    depth = 8190
    nested = b''.join(struct.pack('<HHHH', 8 * (depth - level), 0, 1, 0) for level in range(depth))
    rsrc = resource_section(0x2000, [(16, 1, 0x409, nested), (24, 1, 0x409, manifest)])
    write('version-record-nested-8190-deep.exe',
          image([code, (b'.rsrc\0\0\0', 0x2000, rsrc, 0x40000040)], directories={2: (0x2000, len(rsrc))}))

    # Resource tables that all point at one table: the root's 3000 entries
    # at one table of names, its 3000 at one table of languages, whose 3000
    # name one data entry: 27 billion entries to a walk.
    def shared_tables(entries, data_size):
        name_table = 16 + 8 * entries
        language_table = name_table + 16 + 8 * entries
        data_entry = language_table + 16 + 8 * entries
        data = data_entry + 16
        out = bytearray(data + data_size)
        for offset, target in ((0, 0x80000000 | name_table), (name_table, 0x80000000 | language_table),
                               (language_table, data_entry)):
            struct.pack_into('<IIHHHH', out, offset, 0, 0, 0, 0, 0, entries)
            for i in range(entries):
                struct.pack_into('<II', out, offset + 16 + 8 * i, 1000 + i if offset == 0 else i + 1, target)
        struct.pack_into('<IIII', out, data_entry, 0x2000 + data, data_size, 0, 0)
        return bytes(out)
    rsrc = shared_tables(3000, 16)
    write('resource-tables-shared-3000.exe',
          image([code, (b'.rsrc\0\0\0', 0x2000, rsrc, 0x40000040)], directories={2: (0x2000, len(rsrc))}))
    # The same shape, small, over 64 KiB of data: every entry read (a
    # template's resources are) takes 40 cubed times 64 KiB.
    rsrc = shared_tables(40, 65536)
    write('resource-tables-shared-data.exe',
          image([code, (b'.rsrc\0\0\0', 0x2000, rsrc, 0x40000040)], directories={2: (0x2000, len(rsrc))}))

    # Programs that Windows does not start, which a check of MZ and PE alone
    # let through: the 68-byte stub, a DLL, an executable cut in half.
    write('stub-mz-pe-68-bytes.exe', b'MZ' + bytes(58) + struct.pack('<I', 64) + b'PE\0\0')
    write('dll.exe', image([code], characteristics=0x2022))
    write('cut-in-half.exe', image([code, (b'.data\0\0\0', 0x2000, b'\1' * 0x3000, 0xC0000040)])[:0x2800])

    # Programs cut short where the file tells it (GUI programs, which
    # Windows would start): a certificate table that ends past the file's
    # end, an NSIS first header and an Inno Setup loader table that say the
    # file holds more than it does.
    program = image([code], subsystem=2)
    write('signature-past-the-end.exe',
          image([code], subsystem=2, directories={4: (len(program), 4096)}))
    x86 = dict(machine=0x014C, magic=0x10B, characteristics=0x0102, subsystem=2)
    stub = image([code], **x86)
    first_header = struct.pack('<II', 0, 0xDEADBEEF) + b'NullsoftInst' + struct.pack('<ii', 8192, 1 << 20)
    write('nsis-data-past-the-end.exe', stub + first_header + bytes(512 - len(first_header)))
    table = b'rDlPtS\xCD\xE6\xD7{\x0B*' + struct.pack('<IIIIiIIi', 1, 1 << 20, 0, 0, 0, 0, 0, 0)
    rsrc = resource_section(0x2000, [(10, 11111, 0x409, table)])
    write('inno-table-past-the-end.exe',
          image([code, (b'.rsrc\0\0\0', 0x2000, rsrc, 0x40000040)], directories={2: (0x2000, len(rsrc))}, **x86))

    # A package whose Media table names a cabinet of 7168 characters.
    long_name = os.path.join(out, 'cabinet-name-7168-characters.msi')
    with open(package, 'rb') as source, open(long_name, 'wb') as copy:
        copy.write(source.read())
    subprocess.run(['msibuild', long_name, '-q', "UPDATE Media SET Cabinet='#" + 'x' * 7167 + "'"], check=True)


main()
