"""The cells a terminal shows for what Wine's console writes to it."""

from __future__ import annotations

import codecs


class Screen:
    """The cells of a terminal fed with what Wine's console writes: text,
    CR, LF, BS, cursor moves, erasing and colours. Anything else is an error,
    so that a sequence this grid does not know cannot be read wrongly."""

    def __init__(self, columns: int, rows: int):
        self.columns = columns
        self.rows = rows
        self.grid: list[list[str]] = [[]]
        self.top = 0  # the first row on the screen; those above scrolled off
        self.y = 0
        self.x = 0  # == columns: the next character wraps
        self.decoder = codecs.getincrementaldecoder("utf-8")()
        self.pending = ""

    def _row(self) -> list[str]:
        while len(self.grid) <= self.y:
            self.grid.append([])
        return self.grid[self.y]

    def _line_feed(self) -> None:
        self.y += 1
        if self.y - self.top >= self.rows:
            self.top = self.y - self.rows + 1
        self._row()

    def _put(self, ch: str) -> None:
        if self.x >= self.columns:
            self.x = 0
            self._line_feed()
        row = self._row()
        if len(row) <= self.x:
            row.extend(" " * (self.x + 1 - len(row)))
        row[self.x] = ch
        self.x += 1

    def _csi(self, params: str, final: str) -> None:
        private = params.startswith("?")
        numbers = [int(p) if p else 0 for p in params.lstrip("?").split(";")] if params.lstrip("?") else []
        n = numbers[0] if numbers and numbers[0] else 1
        if private:
            if params in ("?25l", "?25h") or (params == "?25" and final in "lh"):
                return
            raise ValueError(f"unknown sequence ESC[{params}{final}")
        if final in "Hf":
            row = numbers[0] if numbers and numbers[0] else 1
            col = numbers[1] if len(numbers) > 1 and numbers[1] else 1
            self.y = self.top + min(row, self.rows) - 1
            self.x = min(col, self.columns) - 1
            self._row()
        elif final == "A":
            self.y = max(self.top, self.y - n)
            self.x = min(self.x, self.columns - 1)
        elif final == "B":
            self.y = min(self.top + self.rows - 1, self.y + n)
            self.x = min(self.x, self.columns - 1)
            self._row()
        elif final == "C":
            self.x = min(self.columns - 1, self.x + n)
        elif final == "D":
            self.x = max(0, min(self.x, self.columns - 1) - n)
        elif final == "K":
            mode = numbers[0] if numbers else 0
            row = self._row()
            if mode == 0:
                del row[self.x:]
            elif mode == 1:
                row[: self.x + 1] = [" "] * min(len(row), self.x + 1)
            else:
                row.clear()
        elif final == "J":
            mode = numbers[0] if numbers else 0
            if mode == 0:
                del self._row()[self.x:]
                start = self.y + 1
            else:
                start = self.top
            for y in range(start, len(self.grid)):
                self.grid[y] = []
        elif final == "m":
            pass
        else:
            raise ValueError(f"unknown sequence ESC[{params}{final}")

    def feed(self, data: bytes, final: bool = False) -> None:
        text = self.pending + self.decoder.decode(data, final)
        i = 0
        while i < len(text):
            ch = text[i]
            if ch == "\x1b":
                if i + 1 >= len(text):
                    break
                if text[i + 1] == "[":
                    j = i + 2
                    while j < len(text) and not ("\x40" <= text[j] <= "\x7e"):
                        j += 1
                    if j >= len(text):
                        break
                    self._csi(text[i + 2 : j], text[j])
                    i = j + 1
                    continue
                if text[i + 1] == "]":  # a title: not shown in the cells
                    end = text.find("\x07", i)
                    if end < 0:
                        break
                    i = end + 1
                    continue
                raise ValueError(f"unknown sequence {text[i:i + 2]!r}")
            if ch == "\r":
                self.x = 0
            elif ch == "\n":
                self._line_feed()
            elif ch == "\b":
                self.x = max(0, min(self.x, self.columns - 1) - 1)
            elif ch == "\t":
                self.x = min(self.columns - 1, (self.x // 8 + 1) * 8)
            elif ch < " " or ch == "\x7f":
                raise ValueError(f"unexpected control character {ch!r}")
            else:
                self._put(ch)
            i += 1
        self.pending = text[i:]
        if final and self.pending:
            raise ValueError(f"unfinished sequence {self.pending[:20]!r}")

    def lines(self) -> list[str]:
        """Every row down to the cursor's, without trailing blank cells."""
        last = max(self.y, max((y for y, row in enumerate(self.grid) if row), default=0))
        rows = self.grid + [[]] * (last + 1 - len(self.grid))
        return ["".join(row).rstrip(" ") for row in rows[: last + 1]]
