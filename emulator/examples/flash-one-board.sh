# A flashing script rehearsed on the board of maskrom-board.ini (location id 101):
# download the loader, write an image, read it back and compare, reset the board.
set -e
zqflasher LD
zqflasher DB loader.bin
zqflasher -s 101 WL 0x2000 boot.img
zqflasher -s 101 RL 0x2000 0x800 boot-copy.img
cmp boot.img boot-copy.img
zqflasher -s 101 RD
