# Set-up, build and test entry points. `make run` and `make test` install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST_FLAGS ?=

# Debian packages the build, the tests and the benchmarks need.
PACKAGES := build-essential cmake ninja-build pkg-config git \
  libgrpc++-dev protobuf-compiler-grpc libnghttp2-dev libprotobuf-dev protobuf-compiler \
  libssl-dev libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libsimdjson-dev libyaml-cpp-dev libyaml-dev \
  libtomlplusplus-dev libpugixml-dev zlib1g-dev libsqlite3-dev libfmt-dev libgoogle-perftools-dev \
  libhowardhinnant-date-dev tzdata \
  googletest libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev lld clang-format \
  openssl curl postgresql python3 python3-grpcio python3-msgpack procps systemd

.PHONY: deps build sidecar run test fuzz bench clean

deps:
	@missing=$$(for p in $(PACKAGES); do dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -q && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -q --no-install-recommends $$missing; \
	fi

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The sidecar program alone, without the test programs: what `make run` needs.
sidecar: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target sidecar

# Without a gateway certificate the sidecar refuses to start. When none of the gateway's
# certificate, key and trust roots is set, `make run` makes a development root and certificate
# under the build directory (tools/dev-cert.sh), says so and uses all three; a certificate and a
# key set together run as they are; any other part of the set refuses to mix with the
# development one. (make hands on only the key forms whose names a shell accepts.)
run: deps sidecar
	@given() { env | grep -Eq "^(MESH_GATEWAY_$$1|mesh_gateway_$$2)=." && echo set || echo unset; }; \
	cert=$$(given CERT cert); key=$$(given KEY key); ca=$$(given CA ca); \
	if [ $$cert = set ] && [ $$key = set ]; then exec ./$(BUILD)/src/mesh/sidecar/sidecar; fi; \
	if [ $$cert$$key$$ca != unsetunsetunset ]; then \
	  echo "make run: the gateway settings are partial (certificate $$cert, key $$key, trust roots $$ca):" \
	    "set the certificate and the key together (MESH_GATEWAY_CERT, MESH_GATEWAY_KEY; MESH_GATEWAY_CA as" \
	    "needed), or none of the three to use the development set." >&2; \
	  exit 1; \
	fi; \
	settings=$$(tools/dev-cert.sh $(BUILD)/dev-cert) || exit 1; \
	echo "No gateway certificate is configured: using the development certificate and root made in $(BUILD)/dev-cert:"; \
	echo "$$settings" | sed 's/^/  /'; \
	for kv in $$settings; do export "$$kv"; done; \
	exec ./$(BUILD)/src/mesh/sidecar/sidecar

test: deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300 $(CTEST_FLAGS)

fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DMESH_FUZZ=ON -DMESH_TESTS=OFF \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only"
	cmake --build build-fuzz -j $(JOBS) --target fuzz_all

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMESH_BENCH=ON -DMESH_TESTS=OFF
	cmake --build build-bench -j $(JOBS)

clean:
	rm -rf $(BUILD) build-fuzz build-bench
