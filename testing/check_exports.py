"""Checks that every built module exports exactly its PyInit_<name> entry."""
import pathlib
import subprocess
import sys

package = pathlib.Path(sys.argv[1])
names = sys.argv[2:]
failed = False
for name in names:
    matches = list(package.glob(name + ".*.so"))
    if len(matches) != 1:
        print(f"{name}: expected one built module, found {matches}")
        failed = True
        continue
    out = subprocess.run(["nm", "-D", "--defined-only", str(matches[0])],
                         capture_output=True, text=True, check=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    if symbols != ["PyInit_" + name]:
        print(f"{name}: exports {symbols}")
        failed = True
print("checked", len(names), "modules")
sys.exit(1 if failed else 0)
