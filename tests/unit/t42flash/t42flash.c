// SPDX-License-Identifier: GPL-2.0
/*
 * t42flash: a NOR-like MTD device over the memory of qemu's ivshmem-plain
 * PCI device, for the emulated unit's boot cases. qemu backs that memory
 * with a file on the host (memory-backend-file, share=on), so every byte
 * this driver stores is in the host's file at once: the flash keeps its
 * content across the guest's reboots, and killing qemu is a power cut that
 * leaves exactly what was written before it (a write or an erase under way
 * is torn where it stood).
 *
 * It behaves as NOR flash does: an erase sets an erase block's bytes to
 * 0xff, and a write can only clear bits (each byte becomes old AND new), so
 * a write over data that was not erased first gives what real NOR gives.
 * The kernel of the unit's Debian armhf build has no CFI chip drivers, no
 * phram and no block2mtd, which is why this small driver exists.
 *
 * Parameter: erase_size (bytes, a power of two that divides the memory's
 * size; default 128 KiB).
 */
#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mtd/mtd.h>
#include <linux/pci.h>
#include <linux/string.h>

#define T42FLASH_NAME "t42flash"
#define IVSHMEM_VENDOR 0x1af4
#define IVSHMEM_DEVICE 0x1110
#define IVSHMEM_MEMORY_BAR 2

static unsigned int erase_size = 128 * 1024;
module_param(erase_size, uint, 0444);
MODULE_PARM_DESC(erase_size, "erase block size in bytes (default 131072)");

struct t42flash {
	struct mtd_info mtd;
	u8 *memory;
};

static struct t42flash *to_flash(struct mtd_info *mtd)
{
	return container_of(mtd, struct t42flash, mtd);
}

static int t42flash_erase(struct mtd_info *mtd, struct erase_info *instr)
{
	memset(to_flash(mtd)->memory + instr->addr, 0xff, instr->len);
	return 0;
}

static int t42flash_read(struct mtd_info *mtd, loff_t from, size_t len,
			 size_t *retlen, u_char *buf)
{
	memcpy(buf, to_flash(mtd)->memory + from, len);
	*retlen = len;
	return 0;
}

/* Programming clears bits and never sets one, word by word where aligned. */
static int t42flash_write(struct mtd_info *mtd, loff_t to, size_t len,
			  size_t *retlen, const u_char *buf)
{
	u8 *dest = to_flash(mtd)->memory + to;
	size_t done = 0;

	while (done < len && !IS_ALIGNED((uintptr_t)(dest + done), sizeof(unsigned long))) {
		dest[done] &= buf[done];
		done++;
	}
	for (; done + sizeof(unsigned long) <= len; done += sizeof(unsigned long)) {
		unsigned long word;

		memcpy(&word, buf + done, sizeof(word));
		*(unsigned long *)(dest + done) &= word;
	}
	for (; done < len; done++)
		dest[done] &= buf[done];
	*retlen = len;
	return 0;
}

static int t42flash_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
	struct t42flash *flash;
	resource_size_t start, size;
	int err;

	err = pcim_enable_device(pdev);
	if (err)
		return err;
	/* Released with the managed device; mapped below, once, as memory. */
	err = pci_request_region(pdev, IVSHMEM_MEMORY_BAR, T42FLASH_NAME);
	if (err)
		return err;
	start = pci_resource_start(pdev, IVSHMEM_MEMORY_BAR);
	size = pci_resource_len(pdev, IVSHMEM_MEMORY_BAR);
	if (!is_power_of_2(erase_size) || erase_size < 4096 || size < 2 * erase_size ||
	    size % erase_size) {
		dev_err(&pdev->dev, "erase size %u does not fit %pa bytes of memory\n",
			erase_size, &size);
		return -EINVAL;
	}
	flash = devm_kzalloc(&pdev->dev, sizeof(*flash), GFP_KERNEL);
	if (!flash)
		return -ENOMEM;
	/* Plain memory behind the BAR: map it cached, as RAM. */
	flash->memory = devm_memremap(&pdev->dev, start, size, MEMREMAP_WB);
	if (IS_ERR(flash->memory))
		return PTR_ERR(flash->memory);

	flash->mtd.name = T42FLASH_NAME;
	flash->mtd.type = MTD_NORFLASH;
	flash->mtd.flags = MTD_CAP_NORFLASH;
	flash->mtd.size = size;
	flash->mtd.erasesize = erase_size;
	flash->mtd.writesize = 1;
	flash->mtd.writebufsize = 64;
	flash->mtd.owner = THIS_MODULE;
	flash->mtd.dev.parent = &pdev->dev;
	flash->mtd._erase = t42flash_erase;
	flash->mtd._read = t42flash_read;
	flash->mtd._write = t42flash_write;
	pci_set_drvdata(pdev, flash);
	err = mtd_device_register(&flash->mtd, NULL, 0);
	if (err)
		return err;
	dev_info(&pdev->dev, "%pa bytes of flash, erase blocks of %u bytes\n", &size, erase_size);
	return 0;
}

static void t42flash_remove(struct pci_dev *pdev)
{
	struct t42flash *flash = pci_get_drvdata(pdev);

	WARN_ON(mtd_device_unregister(&flash->mtd));
}

static const struct pci_device_id t42flash_ids[] = {
	{ PCI_DEVICE(IVSHMEM_VENDOR, IVSHMEM_DEVICE) },
	{ }
};
MODULE_DEVICE_TABLE(pci, t42flash_ids);

static struct pci_driver t42flash_driver = {
	.name = T42FLASH_NAME,
	.id_table = t42flash_ids,
	.probe = t42flash_probe,
	.remove = t42flash_remove,
};
module_pci_driver(t42flash_driver);

MODULE_DESCRIPTION("NOR-like flash over qemu's ivshmem memory, for the emulated unit");
MODULE_LICENSE("GPL");
