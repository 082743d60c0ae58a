"""The worked example of docs/python.md runs as it is written."""

import re

from conftest import SOURCE


def test_worked_example_runs(monkeypatch, capsys):
    text = (SOURCE / "docs" / "python.md").read_text()
    example = re.search(r"## A worked example\s+```python\n(.*?)```", text, re.S)[1]
    monkeypatch.chdir(SOURCE)

    exec(compile(example, "docs/python.md", "exec"), {})

    printed = capsys.readouterr().out
    assert "1 to 24" in printed
    assert "rod tip at frame 24:" in printed
