"""Runs the sentence repair on one synthetic meeting item (for instruction
counting under callgrind): python bench/repair_once.py SENTENCES VARIANT"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import meeting  # noqa: E402
import models.drevant as drevant  # noqa: E402


class Quiet:
    def info(self, msg):
        pass

    debug = error = info


drevant.logger = Quiet()
item = meeting.make_item(int(sys.argv[1]), sys.argv[2], seed=3)
drevant.ParaformerOfflineASR._fix_sentence_timestamps(item)
