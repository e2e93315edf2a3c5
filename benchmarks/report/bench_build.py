"""The optimised m2-report (and m2-report-lot) that the benchmarks of
m2-report run, built in build-bench/ of the checkout."""
import os
import subprocess

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def optimised_report():
    """Builds them; gives the paths of m2-report and m2-report-lot."""
    build = os.path.join(TOP, "build-bench")
    subprocess.run(["cmake", "-S", TOP, "-B", build, "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "m2-report", "m2-report-lot", "-j6"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, "m2-report"), os.path.join(build, "m2-report-lot")
