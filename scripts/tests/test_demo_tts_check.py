#!/usr/bin/env python3
"""What the demo's start says about text-to-speech agrees with the server: the server
speaks with the text-to-speech adapters its module scan finds in its program folder,
whatever [tts] dll names (only promptload uses that one). A [tts] dll that does not
exist is named as promptload's fault while the server logs "TTS adapter <...>"; a
folder without an adapter is said to speak no texts, and the server logs none.

Usage: test_demo_tts_check.py BUILD_DIR"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Takes BUILD_DIR from the command line.
import demo_run  # noqa: E402
from test_demo_server import ROOT, read  # noqa: E402


class DemoTtsCheck(demo_run.DemoCase):
    PREFIX = "ttts"

    def check(self):
        """The warnings of the demo's start for its folder."""
        d = self.demo
        r = subprocess.run(["bash", "-c", 'source "$0/scripts/lib.sh"; orva_demo_check "$1"', ROOT, d.dir],
                           env=d.env, capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stderr

    def adapters_logged(self):
        """The server's "TTS adapter <...>" lines of one start."""
        d = self.demo
        start = d.start("+r", "dialog module started")
        try:
            return [l.split("TTS adapter <", 1)[1] for l in d.log_since(start).splitlines() if "TTS adapter <" in l]
        finally:
            d.stop()

    def test_the_start_says_what_the_server_speaks_with(self):
        d = self.demo
        profile = os.path.join(d.dir, "orva.obp")
        kept = read(profile)
        espeak = os.path.join(d.dir, "espeak.oba")
        away = os.path.join(d.dir, ".away")
        missing = os.path.join(d.dir, "nope", "tts.oba")
        try:
            d.edit("tts", "dll", missing)
            said = self.check()
            self.assertIn("[tts] dll %s does not exist; promptload makes no prompts" % missing, said)
            self.assertIn("the server speaks texts with espeak.oba", said)
            self.assertNotIn("texts are not spoken", said)
            self.assertEqual(self.adapters_logged(), [espeak + ">"])

            # No adapter where the scan looks (a folder beginning with "." is passed by).
            os.makedirs(away)
            os.rename(espeak, os.path.join(away, "espeak.oba"))
            said = self.check()
            self.assertIn("warning: no text-to-speech adapter in %s; texts are not spoken" % d.dir, said)
            self.assertIn("[tts] dll %s does not exist; promptload makes no prompts\n" % missing, said)
            self.assertEqual(self.adapters_logged(), [])
        finally:
            if os.path.exists(os.path.join(away, "espeak.oba")):
                os.rename(os.path.join(away, "espeak.oba"), espeak)
            if os.path.isdir(away):
                os.rmdir(away)
            with open(profile, "w") as f:
                f.write(kept)


if __name__ == "__main__":
    unittest.main()
