"""The quillet.exe that scripts/release.sh makes: what its PE header, imports and resources say,
and that two builds of the same sources in different folders are the same bytes.

The sources (the checkout's files as they are now, without build/) are copied into two temporary
folders, one with a blank in its name, and each is built with scripts/release.sh."""

import concurrent.futures
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))

IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA = 0x0020
IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040
IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100
RT_VERSION = 16
RT_MANIFEST = 24
WINDOWS_10_AND_11 = '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}'
# System DLLs that Windows loads from System32 whatever the search order (KnownDLLs).
KNOWN_DLLS = {'kernel32.dll', 'advapi32.dll', 'msvcrt.dll', 'shell32.dll', 'ws2_32.dll',
              'ntdll.dll'}


class PE:
    """The parts of a PE32+ file the checks read."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b'MZ':
            raise ValueError('no MZ header')
        pe = struct.unpack_from('<I', data, 0x3C)[0]
        if data[pe:pe + 4] != b'PE\0\0':
            raise ValueError('no PE signature')
        (self.machine, sections, self.timestamp, symtab, symbols, opt_size,
         _) = struct.unpack_from('<HHIIIHH', data, pe + 4)
        opt = pe + 24
        if struct.unpack_from('<H', data, opt)[0] != 0x20B:
            raise ValueError('not PE32+')
        self.dll_characteristics = struct.unpack_from('<H', data, opt + 70)[0]
        count = struct.unpack_from('<I', data, opt + 108)[0]
        self.directories = [struct.unpack_from('<II', data, opt + 112 + 8 * i)
                            for i in range(count)]
        strings = symtab + 18 * symbols
        self.sections = []
        for i in range(sections):
            at = opt + opt_size + 40 * i
            raw_name = data[at:at + 8].rstrip(b'\0').decode('ascii')
            vsize, vaddr, rsize, raw = struct.unpack_from('<IIII', data, at + 8)
            if raw_name.startswith('/'):  # a long name, in the COFF string table
                start = strings + int(raw_name[1:])
                raw_name = data[start:data.index(b'\0', start)].decode('ascii')
            self.sections.append((raw_name, vaddr, vsize, raw, rsize))

    def at(self, rva):
        """The file offset of an address."""
        for _, vaddr, vsize, raw, rsize in self.sections:
            if vaddr <= rva < vaddr + max(vsize, rsize):
                return raw + rva - vaddr
        raise ValueError('address %#x in no section' % rva)

    def cstring(self, rva):
        start = self.at(rva)
        return self.data[start:self.data.index(b'\0', start)].decode('ascii')

    def imports(self, directory=1, size=20, name_field=12):
        """DLL names of the import table (or, with directory 13, size 32 and name field 4, of
        the delay-load table)."""
        rva, length = self.directories[directory]
        names = []
        if rva == 0:
            return names
        at = self.at(rva)
        while True:
            entry = self.data[at:at + size]
            if entry == bytes(size):
                return names
            names.append(self.cstring(struct.unpack_from('<I', entry, name_field)[0]))
            at += size

    def resource(self, kind, ident):
        """The bytes of resource kind/ident (its first language)."""
        base_rva = self.directories[2][0]
        if base_rva == 0:
            return None
        base = self.at(base_rva)

        def entries(offset):
            named, numbered = struct.unpack_from('<HH', self.data, base + offset + 12)
            for i in range(named + numbered):
                key, target = struct.unpack_from('<II', self.data, base + offset + 16 + 8 * i)
                yield key, target

        def find(offset, key):
            for k, target in entries(offset):
                if k == key:
                    return target
            return None

        level = find(0, kind)
        if level is None or not level & 0x80000000:
            return None
        level = find(level & 0x7FFFFFFF, ident)
        if level is None or not level & 0x80000000:
            return None
        _, leaf = next(entries(level & 0x7FFFFFFF))  # the first language
        data_rva, length = struct.unpack_from('<II', self.data, base + leaf)
        start = self.at(data_rva)
        return self.data[start:start + length]


def version_tree(block):
    """A VS_VERSIONINFO block as (key, value, children); string values decoded."""
    def node(at):
        length, value_length, kind = struct.unpack_from('<HHH', block, at)
        end = at + length
        p = at + 6
        key_end = p
        while block[key_end:key_end + 2] != b'\0\0':
            key_end += 2
        key = block[p:key_end].decode('utf-16-le')
        p = (key_end + 2 + 3) & ~3
        if kind == 1:  # text: value_length counts characters
            value = block[p:p + 2 * value_length].decode('utf-16-le').rstrip('\0')
            p += 2 * value_length
        else:
            value = block[p:p + value_length]
            p += value_length
        p = (p + 3) & ~3
        children = []
        while p < end:
            child, p = node(p)
            children.append(child)
        return (key, value, children), (end + 3) & ~3

    return node(0)[0]


def strings_of(tree):
    out = {}
    for key, value, children in tree[2]:
        if key == 'StringFileInfo':
            for table in children:
                for name, text, _ in table[2]:
                    out[name] = text
    return out


def read(path, mode='rb'):
    with open(path, mode) as f:
        return f.read()


def copy_sources(dst):
    files = subprocess.run(['git', 'ls-files', '-co', '--exclude-standard', '-z'],
                           cwd=SOURCE_DIR, check=True, stdout=subprocess.PIPE).stdout
    for rel in files.decode().split('\0'):
        if not rel or rel.startswith('build/') or not os.path.isfile(os.path.join(SOURCE_DIR, rel)):
            continue
        os.makedirs(os.path.join(dst, os.path.dirname(rel)), exist_ok=True)
        shutil.copy2(os.path.join(SOURCE_DIR, rel), os.path.join(dst, rel))


def release(checkout, build=None):
    """scripts/release.sh in that checkout, into its own build folder or into `build`: (build
    folder, its output)."""
    r = subprocess.run([os.path.join(checkout, 'scripts', 'release.sh')] + ([build] if build else []),
                       cwd=checkout,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=600)
    out = r.stdout.decode(errors='replace')
    if r.returncode != 0:
        raise AssertionError('release.sh in %s failed:\n%s' % (checkout, out))
    return build or os.path.join(checkout, 'build', 'mingw-release'), out


class Release(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix='quillet-release-')
        # One builds in its own build folder, the other in one outside the checkout.
        cls.checkouts = [os.path.join(cls.tmp, 'one', 'quillet'),
                         os.path.join(cls.tmp, 'two with blank', 'q')]
        outside = os.path.join(cls.tmp, 'out side')
        for c in cls.checkouts:
            copy_sources(c)
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            cls.builds = list(pool.map(release, cls.checkouts, [None, outside]))
        cls.exe = [read(os.path.join(b, 'quillet.exe')) for b, _ in cls.builds]
        cls.debug = [read(os.path.join(b, 'quillet.debug')) for b, _ in cls.builds]
        cls.pe = PE(cls.exe[0])
        cache = read(os.path.join(cls.builds[0][0], 'CMakeCache.txt'), 'r')
        cls.version = next(l.split('=', 1)[1] for l in cache.splitlines()
                           if l.startswith('CMAKE_PROJECT_VERSION:STATIC='))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_two_folders_give_the_same_bytes(self):
        for name, (a, b) in (('quillet.exe', self.exe), ('quillet.debug', self.debug)):
            differ = sum(x != y for x, y in zip(a, b)) + abs(len(a) - len(b))
            self.assertEqual(differ, 0, '%s: %d bytes differ between the folders' % (name, differ))
        for data, what in ((self.exe[0], 'quillet.exe'), (self.debug[0], 'quillet.debug')):
            for path in self.checkouts + [b for b, _ in self.builds] + [self.tmp]:
                self.assertNotIn(path.encode(), data, '%s holds the folder %s' % (what, path))

    def test_checksum_printed_and_beside_it(self):
        digest = hashlib.sha256(self.exe[0]).hexdigest()
        for build, out in self.builds:
            self.assertEqual(read(os.path.join(build, 'quillet.exe.sha256'), 'r'),
                             '%s  quillet.exe\n' % digest)
            self.assertIn('SHA-256 %s' % digest, out)
            self.assertIn('quillet %s' % self.version, out)
            check = subprocess.run(['sha256sum', '-c', 'quillet.exe.sha256'], cwd=build,
                                   stdout=subprocess.DEVNULL)
            self.assertEqual(check.returncode, 0)

    def test_header(self):
        self.assertEqual(self.pe.machine, 0x8664)
        self.assertEqual(self.pe.timestamp, 0, 'a build time in the PE header')
        for flag in (IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE, IMAGE_DLLCHARACTERISTICS_NX_COMPAT,
                     IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA):
            self.assertTrue(self.pe.dll_characteristics & flag, hex(flag))
        names = [s[0] for s in self.pe.sections]
        self.assertEqual([n for n in names if n.startswith('.debug') or n.startswith('.zdebug')],
                         [])
        self.assertIn('.reloc', names)  # what a dynamic base needs
        self.assertIn('.gnu_debuglink', names)
        link = self.exe[0][self.pe.sections[names.index('.gnu_debuglink')][3]:]
        self.assertTrue(link.startswith(b'quillet.debug\0'))
        self.assertTrue(PE(self.debug[0]).sections)  # the debug file is a PE of its own

    def test_imports_only_known_system_dlls(self):
        imports = [n.lower() for n in self.pe.imports()]
        self.assertIn('kernel32.dll', imports)
        self.assertEqual(sorted(set(imports) - KNOWN_DLLS), [], 'DLLs outside KnownDLLs')
        self.assertNotIn('bcrypt.dll', imports)
        delayed = self.pe.imports(directory=13, size=32, name_field=4)
        self.assertEqual(delayed, [])
        # bcrypt is loaded at run time by name, from System32.
        self.assertIn('bcrypt.dll'.encode('utf-16-le'), self.exe[0])

    def test_version_record(self):
        block = self.pe.resource(RT_VERSION, 1)
        self.assertIsNotNone(block, 'no version resource')
        tree = version_tree(block)
        self.assertEqual(tree[0], 'VS_VERSION_INFO')
        fixed = tree[1]
        signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from('<6I', fixed)
        self.assertEqual(signature, 0xFEEF04BD)
        major, minor, patch = (int(x) for x in self.version.split('.'))
        self.assertEqual((file_ms, file_ls), ((major << 16) | minor, patch << 16))
        self.assertEqual((product_ms, product_ls), (file_ms, file_ls))
        strings = strings_of(tree)
        self.assertEqual(strings['FileVersion'], self.version)
        self.assertEqual(strings['ProductVersion'], self.version)
        self.assertEqual(strings['OriginalFilename'], 'quillet.exe')
        self.assertIn('Varnel', strings['FileDescription'])

    def test_manifest(self):
        text = self.pe.resource(RT_MANIFEST, 1)
        self.assertIsNotNone(text, 'no manifest')
        root = ET.fromstring(text)
        ns = {'v1': 'urn:schemas-microsoft-com:asm.v1', 'v3': 'urn:schemas-microsoft-com:asm.v3',
              'c': 'urn:schemas-microsoft-com:compatibility.v1'}
        level = root.find('v3:trustInfo/v3:security/v3:requestedPrivileges/'
                          'v3:requestedExecutionLevel', ns)
        self.assertEqual(level.get('level'), 'asInvoker')
        self.assertEqual(level.get('uiAccess'), 'false')
        oses = [e.get('Id') for e in root.findall('c:compatibility/c:application/c:supportedOS', ns)]
        self.assertEqual(oses, [WINDOWS_10_AND_11])
        identity = root.find('v1:assemblyIdentity', ns)
        self.assertEqual(identity.get('version'), self.version + '.0')


if __name__ == '__main__':
    unittest.main()
