"""Quick start: restore the punctuation of plain text with PunctuationModel.

    python examples/quickstart_punctuation.py [TEXT [MODEL]]

Run it where the host's `models` package (with the module installed) and
FunASR import. MODEL is a hub name or a local directory; without it the
engine fetches the default punctuation model from the model hub."""
import sys

from models.drevant import PunctuationModel


def main(text="今天天气很好我们出去走走", model=""):
    punc = PunctuationModel(model) if model else PunctuationModel()
    print(punc.generate(text))  # loads on first use; a failed engine call gives the text back


if __name__ == "__main__":
    if len(sys.argv) > 3:
        sys.exit(__doc__)
    main(*sys.argv[1:])
