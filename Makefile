# Developer entry points.  `make test` runs every test; `make demo` installs
# the package into a project-local library and simplifies an example.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
RLIB := $(CURDIR)/.Rlib
export R_LIBS := $(RLIB)$(if $(R_LIBS),:$(R_LIBS))

.PHONY: test fuzz-build fuzz-test fuzz-replay engine-test sanitize-test r-install r-test demo bench clean \
  check gctorture-test valgrind-test sources-check format-check format

test: sources-check format-check engine-test sanitize-test fuzz-test r-test check gctorture-test valgrind-test

# The engine's source list is written in CMakeLists.txt and in src/Makevars;
# this fails when the two disagree or miss a file of src/.
sources-check:
	sh tools/check-sources.sh

# The C++ sources are formatted by clang-format with the committed
# .clang-format; format-check fails on any file it would change, `make format`
# rewrites them.
CLANG_FORMAT ?= clang-format-14
FORMAT_FILES = $(wildcard src/engine/*.h src/engine/*.cpp src/r/*.h src/r/*.cpp tests/engine/*.h \
  tests/engine/*.cpp fuzz/*.cpp bench/*.h bench/*.cpp examples/*.cpp)
format-check:
	@$(CLANG_FORMAT) --dry-run -Werror $(FORMAT_FILES) && \
	  echo "format-check: $(words $(FORMAT_FILES)) files as $(CLANG_FORMAT) writes them"

format:
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

engine-test:
	cmake -S . -B build -DZEL_WERROR=ON >/dev/null
	cmake --build build -j $(JOBS)
	ctest --test-dir build --output-on-failure -j $(JOBS)

# C++ tests under AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer; any report fails.
sanitize-test:
	cmake -S . -B build-asan -DZEL_SANITIZE=ON -DZEL_WERROR=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# The engine's fuzz target (clang-14, libFuzzer, ASan+UBSan+LSan) for
# FUZZ_SECONDS, FUZZ_WORKERS processes, starting from the seed corpus in
# fuzz/corpus; new inputs go to fuzz/corpus-work (ignored by git) and
# failing inputs to fuzz/artifacts/ (crash-*, leak-*, timeout-*).  Every seed
# is run first, so a regression among them fails at once.
# FUZZ_SEED fixes the mutation sequence (how far a run gets in its time still
# depends on the machine); FUZZ_SEED=0 picks a new one each run.  A failing
# input's bytes are printed in base64 as well as written to fuzz/artifacts/.
FUZZ_SECONDS ?= 60
FUZZ_WORKERS ?= 1
FUZZ_SEED ?= 1
FUZZ_FLAGS = -seed=$(FUZZ_SEED) -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix=fuzz/artifacts/
FUZZ_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
fuzz-build:
	CXX=clang++-14 CC=clang-14 cmake -S . -B build-fuzz -DZEL_FUZZ=ON -DZEL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target fuzz_engine
	mkdir -p fuzz/corpus-work fuzz/artifacts

fuzz-test: fuzz-build
ifeq ($(FUZZ_WORKERS),1)
	$(FUZZ_ENV) ./build-fuzz/fuzz/fuzz_engine -max_total_time=$(FUZZ_SECONDS) $(FUZZ_FLAGS) fuzz/corpus-work fuzz/corpus
else
	$(FUZZ_ENV) ./build-fuzz/fuzz/fuzz_engine -max_total_time=$(FUZZ_SECONDS) $(FUZZ_FLAGS) \
	  -fork=$(FUZZ_WORKERS) fuzz/corpus-work fuzz/corpus
endif

# Replays one input (or every file of a directory) without fuzzing:
# make fuzz-replay INPUT=fuzz/artifacts/crash-...
fuzz-replay: fuzz-build
	$(FUZZ_ENV) ./build-fuzz/fuzz/fuzz_engine -runs=0 $(INPUT)

r-install:
	mkdir -p $(RLIB)
	MAKEFLAGS="-j$(JOBS)" R CMD INSTALL --no-test-load --library=$(RLIB) . >/dev/null

r-test: r-install
	NOT_CRAN=true Rscript -e 'library(testthat); library(tarn); res <- test_dir("tests/testthat", reporter = "summary", stop_on_failure = TRUE)'

# R CMD build (the vignette built and checked too), then R CMD check
# --as-cran on the tarball, in build-check/.
# The clock check needs the network; it is switched off.  CHECK_ARGS adds
# options; without pdflatex the PDF manual is left out (--no-manual).
CHECK_ARGS ?= $(if $(shell command -v pdflatex 2>/dev/null),,--no-manual)
check:
	rm -rf build-check && mkdir -p build-check
	cd build-check && R CMD build $(CURDIR) && \
	  MAKEFLAGS="-j$(JOBS)" _R_CHECK_SYSTEM_CLOCK_=0 NOT_CRAN=true \
	  R CMD check --as-cran $(CHECK_ARGS) tarn_*.tar.gz
	@! grep -E "^Status: .*(ERROR|WARNING)" build-check/tarn.Rcheck/00check.log

# A small input set through every R-facing path with gctorture(TRUE).
gctorture-test: r-install
	Rscript tools/gctorture.R

# The R tests under valgrind's memcheck; any memory error fails, and the
# leak summary must show nothing definitely lost.
valgrind-test: r-install
	NOT_CRAN=true R -d "valgrind --leak-check=full --error-exitcode=42" --vanilla -q \
	  -f tools/valgrind-tests.R > build-valgrind.log 2>&1; status=$$?; \
	  grep -A8 "HEAP SUMMARY\|ERROR SUMMARY\|DONE" build-valgrind.log; exit $$status
	@grep -q "definitely lost: 0 bytes\|no leaks are possible" build-valgrind.log

demo: r-install
	@Rscript -e 'library(tarn); e <- quote(x*x + 2*(x*x) - log(1)); cat(deparse(e), "->", deparse(tarn::simplify(e)), "\n")'

# Benchmarks (bench/README.md): C++ evaluation, scaling, beside GiNaC,
# memory per node, and from R beside Deriv and scaling.  Peers and R's bench package go into ./.Rlib-bench,
# for the benchmarks only.  At most BENCH_CPUS (4 cores) are used.
BENCH_CPUS ?= 0-3
BENCH_RLIB := $(CURDIR)/.Rlib-bench
bench: r-install
	@bash bench/install_peers.sh $(BENCH_RLIB)
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZEL_BENCH=ON >/dev/null
	cmake --build build-bench -j $(JOBS) --target bench_eval bench_scaling bench_peers bench_memory \
	  bench_cliffs >/dev/null
	@echo "## C++: evaluation"; echo
	@taskset -c $(BENCH_CPUS) ./build-bench/bench/bench_eval --benchmark_repetitions=3 \
	  --benchmark_out=build-bench/eval.json --benchmark_out_format=json >/dev/null
	@python3 bench/report.py build-bench/eval.json
	@echo; R_LIBS=$(RLIB):$(BENCH_RLIB) taskset -c $(BENCH_CPUS) Rscript bench/bench_evaluator.R \
	  build-bench/bench/formulas.tsv
	@echo; echo "## C++: scaling"; echo
	@taskset -c $(BENCH_CPUS) ./build-bench/bench/bench_scaling
	@echo; echo "## C++: beside GiNaC"; echo
	@taskset -c $(BENCH_CPUS) ./build-bench/bench/bench_peers --benchmark_repetitions=5 \
	  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
	  --benchmark_min_time=0.2 --benchmark_out=build-bench/peers.json --benchmark_out_format=json >/dev/null
	@python3 bench/peer_report.py build-bench/peers.json
	@echo; echo "## C++: memory"; echo
	@taskset -c $(BENCH_CPUS) ./build-bench/bench/bench_memory
	@echo; echo "## C++: derivatives, expansion and TrigSimp at doubling sizes"; echo
	@taskset -c $(BENCH_CPUS) ./build-bench/bench/bench_cliffs
	@echo
	@R_LIBS=$(RLIB):$(BENCH_RLIB) taskset -c $(BENCH_CPUS) Rscript bench/bench_r.R
	@echo
	@R_LIBS=$(RLIB):$(BENCH_RLIB) taskset -c $(BENCH_CPUS) Rscript bench/bench_calculus.R
	@echo
	@R_LIBS=$(RLIB):$(BENCH_RLIB) taskset -c $(BENCH_CPUS) Rscript bench/bench_canonical.R
	@echo
	@R_LIBS=$(RLIB):$(BENCH_RLIB) taskset -c $(BENCH_CPUS) Rscript bench/bench_deriv_extra.R

clean:
	rm -rf build build-asan build-fuzz build-bench build-check build-valgrind.log $(RLIB) \
	  src/*.o src/*.so src/engine/*.o src/r/*.o
