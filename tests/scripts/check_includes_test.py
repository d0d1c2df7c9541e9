#!/usr/bin/python3
"""scripts/check-includes on small trees of its own: one that keeps the floors, and the same tree
with one include that breaks them."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-includes")

# A tree that keeps the floors: each file includes its own folder, Base, or a floor below.
GOOD = {
    "Base/Bytes.h": "#pragma once\n",
    "Platform/Dispatch/Clock.h": '#pragma once\n#include "Base/Bytes.h"\n',
    "Platform/Log/LinkLog.cpp": '#include "Platform/Log/LinkLog.h"\n#include "Platform/Dispatch/Clock.h"\n',
    "Platform/Log/LinkLog.h": "#pragma once\n#include <string>\n",
    "Link/Wire.cpp": '#include "Platform/Log/LinkLog.h"\n#include "ProjectVersion.h"\n',
    "UI/Home/TourView.cpp": '#include "UI/Settings/SettingsView.h"\n#include "UI/Shell/Kit/Theme.h"\n',
    "UI/Settings/SettingsView.h": '#pragma once\n#include "Link/Wire.h"\n',
    "UI/Shell/Kit/Theme.h": '#pragma once\n#include "Platform/UI/UI.h"\n',
    "App/main.cpp": '#include "UI/Home/TourView.h"\n',
}


def run(tree):
    with tempfile.TemporaryDirectory() as root:
        for path, text in tree.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckIncludes(unittest.TestCase):
    def test_a_tree_that_keeps_its_floors_passes(self):
        self.assertEqual(run(GOOD), (0, ""))

    def test_an_include_that_runs_up_a_floor_is_named_with_file_line_and_both_floors(self):
        cases = [
            # (file, its text, what the report must say)
            ("Platform/Log/LinkLog.cpp", '#include "Platform/Log/LinkLog.h"\n#include "App/UiReport.h"\n',
             "Platform/Log/LinkLog.cpp:2: includes App/UiReport.h: Platform/Log (log and texts) may not include "
             "App (app), a higher floor"),
            ("Link/Wire.cpp", '#include "UI/Shell/Kit/Theme.h"\n',
             "Link/Wire.cpp:1: includes UI/Shell/Kit/Theme.h: Link (link) may not include UI/Shell/Kit (screen kit)"),
            ("Assistant/Language/Translation/Nllb.cpp", '#include "Assistant/Speech/Ort.h"\n',
             "Assistant/Language/Translation/Nllb.cpp:1: includes Assistant/Speech/Ort.h: "
             "Assistant/Language/Translation (recognisers and language) may not include Assistant/Speech"),
            ("UI/Touchpad/Deck.cpp", '#include "UI/Home/HomeView.h"\n',
             "UI/Touchpad/Deck.cpp:1: includes UI/Home/HomeView.h: UI/Touchpad (screens) may not include UI/Home "
             "(screens), another folder of the same floor"),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path):
                status, out = run({**GOOD, path: text})
                self.assertEqual(status, 1)
                # That include alone (and any circle it closes).
                reported = [line for line in out.splitlines() if ": includes " in line]
                self.assertEqual(len(reported), 1, out)
                self.assertIn(expected, reported[0])

    def test_a_circle_between_folders_of_one_floor_is_reported(self):
        tree = {**GOOD,
                "Platform/Observe/Subject.h": '#pragma once\n#include "Platform/Dispatch/Clock.h"\n',
                "Platform/Dispatch/Queue.cpp": '#include "Platform/Observe/Subject.h"\n'}
        status, out = run(tree)
        self.assertEqual(status, 1)
        self.assertIn("circle between Platform/Dispatch, Platform/Observe: "
                      "Platform/Dispatch -> Platform/Observe (Platform/Dispatch/Queue.cpp:1); "
                      "Platform/Observe -> Platform/Dispatch (Platform/Observe/Subject.h:2)", out)


if __name__ == "__main__":
    unittest.main()
