"""How commands are found in a README, and that every example's README has its test."""
import os

import pytest

import readme

HERE = os.path.dirname(os.path.abspath(__file__))


def parse(tmp_path, text):
    path = tmp_path / "README.md"
    path.write_text(text)
    return readme.extract(str(path))


def test_marked_blocks_in_order_with_host_options_and_list_indentation(tmp_path):
    blocks = parse(tmp_path, """\
# Title

```
not a command: a diagram or an output
```

1. First:

   <!-- run: gateway -->
   ```sh
   ip addr add 192.0.2.1/24 dev eth0 \\
     label eth0:a
   ```

<!-- run: proxy -->

```haproxy
frontend f
    bind :80
```

<!--run:gateway background-->
```sh
./run.sh
```
""")
    assert [(b.host, b.lang, sorted(b.options), b.text, b.line) for b in blocks] == [
        ("gateway", "sh", [], "ip addr add 192.0.2.1/24 dev eth0 \\\n  label eth0:a\n", 10),
        ("proxy", "haproxy", [], "frontend f\n    bind :80\n", 17),
        ("gateway", "sh", ["background"], "./run.sh\n", 23),
    ]


@pytest.mark.parametrize("text, message", [
    ("```sh\nls\n```\n", "block without a <!-- run: HOST --> line"),
    ("text\n\n```haproxy\nfrontend f\n```\n", "block without a <!-- run: HOST --> line"),
    ("<!-- run: gateway -->\n```\nls\n```\n", "cannot run"),
    ("<!-- run: gateway -->\n```json\n{}\n```\n", "cannot run"),
    ("<!-- run: gateway -->\nSome text.\n```sh\nls\n```\n", "marker not followed by a code block"),
    ("<!-- run: gateway -->\n", "marker not followed by a code block"),
    ("<!-- run: gateway -->\n<!-- run: proxy -->\n```sh\nls\n```\n", "not followed"),
    ("<!-- run: gateway daemon -->\n```sh\nls\n```\n", "unknown option"),
    ("<!-- run: proxy background -->\n```haproxy\nfrontend f\n```\n", "sh blocks only"),
    ("<!-- run: gateway -->\n```sh\nls\n", "never closed"),
], ids=["sh-unmarked", "haproxy-unmarked", "marker-on-plain", "marker-on-json",
        "text-between", "dangling", "two-markers", "bad-option", "option-on-haproxy",
        "unclosed"])
def test_readme_that_cannot_be_run_as_written_is_refused(tmp_path, text, message):
    with pytest.raises(readme.ReadmeError, match=message):
        parse(tmp_path, text)


def test_every_example_readme_is_run_by_a_test():
    examples = sorted(d for d in os.listdir(readme.EXAMPLES)
                      if os.path.isfile(os.path.join(readme.EXAMPLES, d, "README.md")))
    missing = [d for d in examples
               if not os.path.isfile(os.path.join(HERE, f"test_{d.replace('-', '_')}.py"))]
    assert examples and not missing, f"examples whose README no test runs: {missing}"
