// The slot view of a terminal: a fixed row per slot (or several slots to a row in short form
// when they do not fit one a line) and a row of totals, cut to the terminal's width, coloured
// unless asked not to be.
#pragma once

#include <string>
#include <vector>

namespace station {

enum class RowState { Empty, Waiting, Running, Settling, Done, SetAside };

struct SlotRow {
    std::string name;
    RowState state = RowState::Empty;
    std::string serial;         // the board's serial (empty: none or no board)
    std::size_t step = 0;       // Running: step i of n
    std::size_t steps = 0;
    int percent = -1;           // Running: the step's progress, -1 before its first progress line
    std::string command;        // Running: the step's words
    std::string last;           // the slot's last result ("SN1 ok, 12.30 s"); empty when none
    bool lastOk = false;
    std::string outcome;        // Done: the last result in a word ("ok", "failed", "stopped", "not run")
};

// "NAME  step 2/4  37% SERIAL WL 0x800 system.simg": the state first, then the board, so that a
// narrow terminal cuts the command words and never the step or its percent. The name is padded
// to nameWidth. At most width-1 columns are shown; colour adds SGR sequences (not counted).
std::string slot_row(const SlotRow& row, std::size_t nameWidth, std::size_t width, bool colour);

// A slot in short form, as one of several slots to a line: "NAME  STATE SERIAL", where STATE is
// "empty", "wait", "2/4 37%" (step and percent), "settle", the last result's word or "aside".
// Exactly width columns: cut, or padded with blanks (colour sequences not counted).
std::string slot_cell(const SlotRow& row, std::size_t nameWidth, std::size_t width, bool colour);

// The slots' lines on a terminal of `columns` columns where they may take `lines` lines: one slot
// a line (slot_row) when they fit, else several slots to a line in short form, column by column
// in the slots' order, in as few columns as fit the lines. No line takes more than columns-1.
std::vector<std::string> slot_lines(const std::vector<SlotRow>& rows, std::size_t nameWidth, std::size_t columns,
                                    std::size_t lines, bool colour);

// "ok 12  failed 1  yield 92.3%  41.2 boards/h", cut like a slot row; yield and rate are "-" before
// the first result and during the first minute.
std::string totals_row(unsigned ok, unsigned failed, double hours, std::size_t width, bool colour);

}  // namespace station
