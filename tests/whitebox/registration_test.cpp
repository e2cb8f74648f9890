// The model record after registration, sizing, timing and the start.
#include <cstring>

#include "static_state.h"

namespace kvo {
namespace {

// Registration clears what an earlier life of the record left in it.
void Dirty() {
    // Each value differs from what registration must leave, so a field it skipped would show up in
    // the checks.
    Model.sizes.continuousStateCount = 9;
    Model.sizes.inputCount = 9;
    Model.sizes.unnamed9 = 9;
    // A non-null pointer, so the null expected after registration proves that the link was cut.
    Model.derivatives = StateDerivatives;
    Timing.majorTimeStep = 1;
    Timing.stopRequested = 1;
    for (int_T r = 0; r < kNumSampleRates; ++r) {
        SamplePeriods[r] = 3.0;
        SampleOffsets[r] = 3.0;
        TaskTimes[r] = 3.0;
        // The odd one out: registration sets the hits to 1, so here 0 is the value that would
        // betray a skipped write.
        SampleHits[r] = 0;
        SampleTaskIds[r] = 7;
    }
    for (real_T& v : ModelInputs) v = 3.0;
    ModelOutputs[0] = ContinuousStates[0] = BlockSignals[0] = 3.0;
    ModelStorageMap.reserved2 = &Model;
}

TEST_F(AtLoad, RegistrationAloneClearsAndWires) {
    Dirty();
    // Set outside Dirty because these two must survive the registration, not be cleared by it.
    StateDerivatives[0] = 4.0;
    ModelParameters[0] = 0.25;
    ModelRecord* const handle = RegisterModel();

    EXPECT_EQ(handle, &Model);
    EXPECT_EQ(ModelHandle, &Model);
    EXPECT_EQ(Model.root, &Model);
    // Comparing the whole block with a zeroed one also covers the counts that have no telling
    // name.
    const SizingBlock zero{};
    EXPECT_EQ(std::memcmp(&Model.sizes, &zero, sizeof zero), 0);
    EXPECT_EQ(Model.derivatives, nullptr);
    EXPECT_EQ(Model.layoutWord, 0x004F5965u);

    EXPECT_EQ(Model.timing, &Timing);
    EXPECT_EQ(Model.period, SamplePeriods);
    EXPECT_EQ(Model.offset, SampleOffsets);
    EXPECT_EQ(Model.taskId, SampleTaskIds);
    EXPECT_EQ(Timing.taskTime, TaskTimes);
    EXPECT_EQ(Timing.sampleHit, SampleHits);
    for (int_T r = 0; r < kNumSampleRates; ++r) {
        SCOPED_TRACE(r);
        // Compared as bits, since -0.0 == 0.0 would let a negative zero pass.
        EXPECT_EQ(Bits(SamplePeriods[r]), Bits(0.0));
        EXPECT_EQ(Bits(SampleOffsets[r]), Bits(0.0));
        EXPECT_EQ(Bits(TaskTimes[r]), Bits(0.0));
        EXPECT_EQ(SampleTaskIds[r], r);
        EXPECT_EQ(SampleHits[r], 1);
    }
    EXPECT_EQ(Timing.majorTimeStep, 0);
    EXPECT_EQ(Timing.stopRequested, 0);
    EXPECT_EQ(Timing.startTime, 0.0);
    EXPECT_EQ(Timing.finalTime, 0.25);
    EXPECT_EQ(Timing.stepSizeA, 0.005);
    EXPECT_EQ(Timing.stepSizeB, 0.005);
    EXPECT_EQ(Timing.timingOption, 1);

    EXPECT_EQ(Model.inputs, ModelInputs);
    EXPECT_EQ(Model.outputs, ModelOutputs);
    EXPECT_EQ(Model.states, ContinuousStates);
    EXPECT_EQ(Timing.blockSignals, BlockSignals);
    EXPECT_EQ(Timing.parameters, ModelParameters);
    for (real_T v : ModelInputs) EXPECT_EQ(Bits(v), Bits(0.0));
    EXPECT_EQ(Bits(ModelOutputs[0]), Bits(0.0));
    EXPECT_EQ(Bits(ContinuousStates[0]), Bits(0.0));
    EXPECT_EQ(Bits(BlockSignals[0]), Bits(0.0));
    // Left alone: the parameters (a host's value survives) and the derivative.
    EXPECT_EQ(ModelParameters[0], 0.25);
    // Not set by this test: -8.0 is the value the parameter has at load, and it must still be
    // there.
    EXPECT_EQ(ModelParameters[1], -8.0);
    EXPECT_EQ(StateDerivatives[0], 4.0);

    EXPECT_STREQ(Model.modelName, "kvo_controller");
    EXPECT_STREQ(Model.modelPath, "kvo_controller");
    // The two texts are equal but must sit at different addresses; the casts make this a
    // comparison of pointers, not of characters.
    EXPECT_NE(static_cast<const void*>(Model.modelName), static_cast<const void*>(Model.modelPath));
}

TEST_F(AtLoad, RegistrationFillsTheSelfDescription) {
    Dirty();
    RegisterModel();

    // A fatal check, so the test stops here if the record is not linked to the map whose fields
    // are read next.
    ASSERT_EQ(Timing.storageMap, &ModelStorageMap);
    const StorageMap& map = ModelStorageMap;
    EXPECT_EQ(map.typeCount, 14);
    EXPECT_EQ(map.typeSizes, DataTypeSizes);
    EXPECT_EQ(map.typeNames, DataTypeNames);
    EXPECT_EQ(map.reserved0, nullptr);
    EXPECT_EQ(map.reserved1, nullptr);
    EXPECT_EQ(map.reserved2, nullptr);
    EXPECT_EQ(map.reserved3, nullptr);

    struct Type {
        const char* name;
        int_T size;
    };
    // The position in the table is the type's index: name k and size k must describe the same
    // type, so an entry inserted or moved in only one of the two arrays fails from that index on.
    const Type kTypes[14] = {{"real_T", 8},     {"real32_T", 4},  {"int8_T", 1},     {"uint8_T", 1},
                             {"int16_T", 2},    {"uint16_T", 2},  {"int32_T", 4},    {"uint32_T", 4},
                             {"boolean_T", 1},  {"fcn_call_T", 8}, {"int_T", 4},     {"pointer_T", 4},
                             {"action_T", 8},   {"timer_uint32_pair_T", 8}};
    for (int k = 0; k < 14; ++k) {
        SCOPED_TRACE(k);
        EXPECT_STREQ(map.typeNames[k], kTypes[k].name);
        EXPECT_EQ(map.typeSizes[k], kTypes[k].size);
    }

    struct Region {
        const RegionList* list;
        real_T* base;
        int_T elements;
    };
    // The description must point at the live storage itself, with one signal element and two
    // parameters, so a reader that follows base sees current values.
    const Region kRegions[] = {{map.signalRegions, BlockSignals, 1}, {map.parameterRegions, ModelParameters, 2}};
    for (const auto& r : kRegions) {
        // Fatal, as the lines below go through the pointer and then into the first region.
        ASSERT_NE(r.list, nullptr);
        ASSERT_EQ(r.list->regionCount, 1);
        EXPECT_EQ(r.list->regions[0].base, r.base);
        EXPECT_EQ(r.list->regions[0].attribute0, 0);
        EXPECT_EQ(r.list->regions[0].attribute1, 0);
        EXPECT_EQ(r.list->regions[0].elementCount, r.elements);
    }

    ASSERT_EQ(Timing.logging, &ModelLogging);
    const LoggingDescription& log = ModelLogging;
    ASSERT_EQ(log.outputDataCount, 1);
    EXPECT_EQ(log.outputData[0], ModelOutputs);
    EXPECT_STREQ(log.namePrefix, "rt_");
    EXPECT_STREQ(log.timeName, "tout");
    EXPECT_STREQ(log.outputName, "yout");
    EXPECT_EQ(log.decimation, 1);
    ASSERT_NE(log.stateFlags, nullptr);
    EXPECT_EQ(log.stateFlags[0], 0);
    EXPECT_EQ(log.stateName, nullptr);
    EXPECT_EQ(log.finalStateName, nullptr);

    ASSERT_EQ(log.outputSignals, &OutputSignals);
    const OutputSignalDescription& out = OutputSignals;
    ASSERT_EQ(out.signalCount, 1);
    // The same array as the logged output data above, so both descriptions lead to one storage.
    EXPECT_EQ(out.signals[0], ModelOutputs);
    EXPECT_EQ(out.signalWidths[0], 1);
    EXPECT_EQ(out.signalDimensions[0], 1);
    EXPECT_EQ(out.signalDimensionCounts[0], 1);
    EXPECT_STREQ(out.blockPaths[0], "kvo_controller/force_zemrik");
}

TEST_F(AtLoad, SizingAndTimingAfterRegistration) {
    // The order matters: registration zeroes the sizes and sample periods, so running it after the
    // two calls below would wipe what they fill in.
    RegisterModel();
    InitializeSizes();
    InitializeSampleTimes();

    const SizingBlock& s = Model.sizes;
    EXPECT_EQ(s.continuousStateCount, 1);
    EXPECT_EQ(s.outputCount, 1);
    EXPECT_EQ(s.inputCount, 4);
    EXPECT_EQ(s.sizeA, 1);
    EXPECT_EQ(s.sampleTimeCount, 2);
    EXPECT_EQ(s.sizeB, 5);
    EXPECT_EQ(s.sizeC, 1);
    EXPECT_EQ(s.sizeD, 2);
    // The sizing step fills the other counts and must leave these at the zero that registration
    // gave them.
    for (int_T unnamed : {s.unnamed1, s.unnamed4, s.unnamed7, s.unnamed8, s.unnamed9, s.unnamed10, s.unnamed12}) {
        EXPECT_EQ(unnamed, 0);
    }
    // Rate 0 has period zero and is the continuous one; rate 1 is discrete, with a hit every
    // 0.005.
    EXPECT_EQ(Bits(SamplePeriods[0]), Bits(0.0));
    EXPECT_EQ(SamplePeriods[1], 0.005);
    EXPECT_EQ(Bits(SampleOffsets[0]), Bits(0.0));
    EXPECT_EQ(Bits(SampleOffsets[1]), Bits(0.0));

    // Nonzero marks that tell the two apart: the start of the model resets the state to 0.0 but
    // keeps the block signal at 6.0.
    ContinuousStates[0] = 5.0;
    BlockSignals[0] = 6.0;
    StartModel();
    EXPECT_EQ(Bits(ContinuousStates[0]), Bits(0.0));
    EXPECT_EQ(BlockSignals[0], 6.0);
}

TEST_F(AtLoad, InitializeStartsTheRun) {
    Interface.restartPending = 1;  // not the start's business
    GSI_Initialize(&status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Interface.initialized, 1);
    EXPECT_EQ(Interface.restartPending, 1);
    EXPECT_EQ(InfValue, 1e37);
    EXPECT_EQ(MinusInfValue, -1e37);
    // Registration alone leaves this null; the full start is what connects the derivatives.
    EXPECT_EQ(Model.derivatives, StateDerivatives);
    EXPECT_EQ(Model.sizes.continuousStateCount, 1);
    EXPECT_EQ(Bits(TaskTimes[0]), Bits(0.0));
    // Also set by the start, since registration by itself leaves the flag at 0.
    EXPECT_EQ(Timing.majorTimeStep, 1);
    EXPECT_EQ(Timing.stopRequested, 0);
    EXPECT_EQ(SampleHits[0], 1);
    EXPECT_EQ(SampleHits[1], 1);
    EXPECT_EQ(Bits(ContinuousStates[0]), Bits(0.0));
    EXPECT_EQ(Interface.hostModelName[0], '\0');
    EXPECT_EQ(ModelParameters[0], -0.033);
    EXPECT_EQ(ModelParameters[1], -8.0);
}

// The bytes of the interface state, the record, the timing block and the storage.
struct Snapshot {
    // Copies raw bytes, so a later comparison notices any changed bit, including the sign of a
    // zero, and treats an unchanged NaN as equal. The outputs, block signals and parameters are
    // not captured, so a change there would go unnoticed by the comparison.
    Snapshot() {
        std::memcpy(iface, &Interface, sizeof iface);
        std::memcpy(record, &Model, sizeof record);
        std::memcpy(timing, &Timing, sizeof timing);
        std::memcpy(states, ContinuousStates, sizeof states);
        std::memcpy(inputs, ModelInputs, sizeof inputs);
        std::memcpy(taskTimes, TaskTimes, sizeof taskTimes);
        std::memcpy(sampleHits, SampleHits, sizeof sampleHits);
    }
    // Comparing the object as one run of bytes works because its members are all unsigned char
    // arrays, which leave no padding between them. A member of another type could bring in padding
    // with undefined content.
    bool operator==(const Snapshot& other) const { return std::memcmp(this, &other, sizeof other) == 0; }

    unsigned char iface[sizeof(InterfaceState)];
    unsigned char record[sizeof(ModelRecord)];
    unsigned char timing[sizeof(TimingBlock)];
    unsigned char states[sizeof ContinuousStates];
    unsigned char inputs[sizeof ModelInputs];
    unsigned char taskTimes[sizeof TaskTimes];
    unsigned char sampleHits[sizeof SampleHits];
};

TEST_F(StartedRun, RepeatedInitializeLeavesEveryFieldAlone) {
    real_T u[4] = {0, 1.0, 0, 0}, x[1] = {0.02}, y[1], dt;
    // Moves the run away from its starting values: model time becomes 0.3 and the state 0.02,
    // where a real restart would put back 0.0 for both and set the step flag to 1.
    GSI_GetDiscY(0.3, u, x, y, &status);  // majorTimeStep 0 from here on
    // Advances the event schedule, which is part of the interface state and so of the snapshot.
    GSI_DeltaT(0.0, &dt, &status);
    Timing.stopRequested = 1;

    // Taken before the terminate call, so the comparison covers the terminate and the second
    // initialize together.
    const Snapshot before;
    status = 7;
    GSI_Terminate(&status);
    EXPECT_EQ(status, 0);
    status = 7;
    GSI_Initialize(&status);
    // The repeated call returns without even writing the status: the 7 put there beforehand is
    // still in place.
    EXPECT_EQ(status, 7);
    EXPECT_TRUE(before == Snapshot());
    EXPECT_EQ(Timing.majorTimeStep, 0);
    EXPECT_EQ(TaskTimes[0], 0.3);
    EXPECT_EQ(ContinuousStates[0], 0.02);
    // Checked on its own because the snapshot does not hold the non-finite constants.
    EXPECT_EQ(InfValue, 1e37);
}

}  // namespace
}  // namespace kvo
