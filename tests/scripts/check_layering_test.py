#!/usr/bin/env python3
"""scripts/check-layering: each rule catches a wrong include in a small fixture tree, and the
real tree, clean as it is, fails once a wrong include is put into a copy of it.

Usage: check_layering_test.py REPOSITORY
"""

import importlib.machinery
import importlib.util
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

REPOSITORY = Path(sys.argv.pop(1)).resolve() if len(sys.argv) > 1 else Path(__file__).resolve().parents[2]
SCRIPT = REPOSITORY / "scripts" / "check-layering"


def load_script():
    loader = importlib.machinery.SourceFileLoader("check_layering", str(SCRIPT))
    spec = importlib.util.spec_from_loader("check_layering", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


layering = load_script()

# A small tree in the project's shape: base, platform with a Linux back end, proto, and three
# agent modules of which linkmgr uses link and link uses config.
FIXTURE = {
    "src/base/CMakeLists.txt": "veskaloom_library(veskaloom_base SOURCES bytes.cpp)\n",
    "src/base/bytes.hpp": "#pragma once\n#include <cstdint>\n",
    "src/platform/CMakeLists.txt": "veskaloom_library(veskaloom_platform\n"
                                   "    SOURCES linux/files.cpp\n    DEPS veskaloom_base)\n",
    "src/platform/files.hpp": '#pragma once\n#include "base/bytes.hpp"\n',
    "src/platform/linux/files.cpp": '#include "platform/files.hpp"\n\n#include <unistd.h>\n',
    "src/proto/CMakeLists.txt": "# the codec\n"
                                "veskaloom_library(veskaloom_proto SOURCES envelope.cpp DEPS veskaloom_base)\n",
    "src/proto/envelope.hpp": '#pragma once\n#include "base/bytes.hpp"\n',
    "src/proto/envelope.cpp": '#include "proto/envelope.hpp"\n',
    "src/agent/config/CMakeLists.txt": "veskaloom_library(veskaloom_config SOURCES config.cpp\n"
                                       "    DEPS veskaloom_base PRIVATE_DEPS veskaloom_platform)\n",
    "src/agent/config/config.hpp": '#pragma once\n#include "base/bytes.hpp"\n',
    "src/agent/config/config.cpp": '#include "agent/config/config.hpp"\n#include "platform/files.hpp"\n',
    "src/agent/link/CMakeLists.txt": "veskaloom_library(veskaloom_link SOURCES link.cpp\n"
                                     "    DEPS veskaloom_proto veskaloom_config)\n",
    "src/agent/link/link.hpp": '#pragma once\n#include "proto/envelope.hpp"\n',
    "src/agent/link/link_internal.hpp": '#pragma once\n#include "agent/link/link.hpp"\n',
    "src/agent/link/link.cpp": '#include "agent/link/link_internal.hpp"\n'
                               '#include "agent/config/config.hpp"\n',
    "src/agent/linkmgr/CMakeLists.txt": "veskaloom_library(veskaloom_linkmgr SOURCES link_manager.cpp\n"
                                        "    DEPS veskaloom_link)\n",
    "src/agent/linkmgr/link_manager.cpp": '#include "agent/link/link.hpp"\n#include "base/bytes.hpp"\n',
}

# Each case adds one line to one file of the fixture and names the rule that must catch it.
CASES = [
    ("codec_reaches_up_into_the_agent", "src/proto/envelope.cpp", '#include "agent/link/link.hpp"', "layer"),
    ("base_uses_platform", "src/base/bytes.hpp", '#include "platform/files.hpp"', "layer"),
    ("agent_module_uses_one_it_does_not_link", "src/agent/config/config.cpp",
     '#include "agent/link/link.hpp"', "deps"),
    ("agent_module_uses_one_it_only_links_through_another", "src/agent/linkmgr/link_manager.cpp",
     '#include "agent/config/config.hpp"', "deps"),
    ("codec_uses_platform_without_linking_it", "src/proto/envelope.cpp", '#include "platform/files.hpp"',
     "deps"),
    ("another_modules_internals", "src/agent/linkmgr/link_manager.cpp",
     '#include "agent/link/link_internal.hpp"', "internal"),
    ("header_that_is_not_there", "src/agent/link/link.cpp", '#include "agent/link/links.hpp"', "file"),
    ("relative_include", "src/agent/link/link.cpp", '#include "link.hpp"', "file"),
    ("socket_header_in_the_agent", "src/agent/link/link.cpp", "#include <sys/socket.h>", "os"),
    ("errno_in_the_codec", "src/proto/envelope.cpp", "#include <cerrno>", "os"),
    ("asio_in_a_core", "src/agent/linkmgr/link_manager.cpp", "#include <boost/asio/io_context.hpp>", "asio"),
    ("beast_in_the_codec", "src/proto/envelope.hpp", "#include <boost/beast/http.hpp>", "asio"),
    ("module_outside_the_table", "src/tools/thing.cpp", '#include "base/bytes.hpp"', "layer"),
]


class FixtureTree:
    def __init__(self, test):
        folder = tempfile.TemporaryDirectory(prefix="check-layering-")
        test.addCleanup(folder.cleanup)
        self.root = Path(folder.name)
        for name, text in FIXTURE.items():
            self.write(name, text)

    def write(self, name, text):
        path = self.root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)

    def add_line(self, name, line):
        path = self.root / name
        old = path.read_text() if path.exists() else ""
        self.write(name, old + line + "\n")

    def check(self, exceptions=()):
        saved = layering.EXCEPTIONS
        layering.EXCEPTIONS = list(exceptions)
        try:
            return layering.check(self.root)
        finally:
            layering.EXCEPTIONS = saved


class Rules(unittest.TestCase):
    def test_the_fixture_is_clean(self):
        self.assertEqual(FixtureTree(self).check(), [])

    def test_each_wrong_include_is_caught_by_its_rule(self):
        for name, path, line, rule in CASES:
            with self.subTest(name):
                tree = FixtureTree(self)
                tree.add_line(path, line)
                breaches = tree.check()
                self.assertEqual(len(breaches), 1, breaches)
                self.assertTrue(breaches[0].startswith(f"{path}:"), breaches)
                self.assertIn(f": {rule}: ", breaches[0])

    def test_platform_may_include_os_headers(self):
        tree = FixtureTree(self)
        tree.add_line("src/platform/linux/files.cpp", "#include <sys/socket.h>\n#include <cerrno>")
        self.assertEqual(tree.check(), [])

    def test_an_exception_lets_one_include_through_and_goes_stale_without_it(self):
        tree = FixtureTree(self)
        tree.add_line("src/agent/link/link.cpp", "#include <sys/socket.h>")
        exception = [("src/agent/link/link.cpp", "sys/socket.h", "waiting for its move")]
        self.assertEqual(tree.check(exception), [])
        stale = [("src/agent/config/config.cpp", "sys/socket.h", "moved already")]
        self.assertEqual(len(tree.check(stale)), 2)


class RealTree(unittest.TestCase):
    def run_script(self, root):
        return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)

    def test_a_wrong_include_in_a_copy_of_the_tree_fails_the_check(self):
        with tempfile.TemporaryDirectory(prefix="check-layering-") as copy:
            root = Path(copy)
            shutil.copytree(REPOSITORY / "src", root / "src")
            clean = self.run_script(root)
            self.assertEqual(clean.returncode, 0, clean.stdout)

            envelope = root / "src" / "proto" / "envelope.cpp"
            envelope.write_text(envelope.read_text() + '#include "agent/link/link.hpp"\n')
            wrong = self.run_script(root)
            self.assertEqual(wrong.returncode, 1)
            self.assertRegex(wrong.stdout, r"^src/proto/envelope\.cpp:\d+: layer: proto may not use agent")


if __name__ == "__main__":
    unittest.main(verbosity=2)
